"""The start of every loopback HTTP peer of the tests: listens on 127.0.0.1 on a free port,
prints the port on standard output once it listens (what test::ServerProcess waits for) and
serves, one thread per connection, until it is terminated."""
import time
from http.server import ThreadingHTTPServer


def serve(handler, ssl_context=None):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if ssl_context is not None:
        server.socket = ssl_context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def trickle(handler, n):
    """Answers 200 announcing n bytes and sends them 4 a second: a peer fast enough for any
    stall guard that still takes n/4 seconds."""
    handler.send_response(200)
    handler.send_header("Content-Length", str(n))
    handler.end_headers()
    try:
        while n > 0:
            handler.wfile.write(b"t" * min(n, 4))
            handler.wfile.flush()
            n -= 4
            time.sleep(1)
    except OSError:
        pass  # the client gave up
    handler.close_connection = True
