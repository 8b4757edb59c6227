"""The start of every loopback HTTP peer of the tests: listens on 127.0.0.1 on a free port,
prints the port on standard output once it listens (what test::ServerProcess waits for) and
serves, one thread per connection, until it is terminated."""
from http.server import ThreadingHTTPServer


def serve(handler, ssl_context=None):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if ssl_context is not None:
        server.socket = ssl_context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
