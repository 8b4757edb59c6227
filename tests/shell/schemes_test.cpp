/*
 * Exercises what the shell serves to the page: embedded assets, player frames and thumbnail files,
 * together with the gunzip, percent-decoding and MIME helpers they are tested beside. Asset tests
 * go through `serve_app_asset` and compare its body with the embedded data unpacked separately.
 * Frame tests turn a source or a player response into a scheme response. The thumbnail test builds
 * a real folder tree with symlinks and checks that a request resolving outside the thumbnails
 * folder is refused.
 */
#if HOLVEX_HAS_SHELL
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/schemes.hpp"
#include "shell/settings.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace holvex::shell;

namespace {

// Packs text into a gzip stream for the `gunzip` test. Adding 16 to the window bits makes zlib
// write a gzip header and trailer instead of the zlib ones. The buffer is sized from
// `deflateBound`, so one `deflate` call with `Z_FINISH` can complete the stream.
std::vector<unsigned char> gzip_bytes(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<unsigned char> out(deflateBound(&zs, text.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cutting the buffer to the bytes written puts the gzip trailer at the very end, which the CRC
  // case below depends on.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

using holvex::test::write_file;

}  // namespace

TEST(ShellAssets, EveryEmbeddedFileIsServedDecompressedWithThePolicy) {
  const auto assets = embedded_assets();
  // Without this check an empty asset list would skip the loop and the test would pass having
  // checked nothing.
  ASSERT_GE(assets.size(), 3u) << "one page, one script bundle, one style sheet";
  for (const auto& a : assets) {
    SCOPED_TRACE(a.path);
    auto expected = gunzip({a.data, a.size});
    ASSERT_TRUE(expected.has_value());
    const auto r = serve_app_asset(a.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, *expected);
    EXPECT_FALSE(r.body.empty());
    ASSERT_NE(r.header("Content-Security-Policy"), nullptr);
    // The header is looked up in lower case here and in mixed case above, so `header` has to
    // ignore case.
    EXPECT_EQ(*r.header("content-security-policy"), content_security_policy());
  }
}

TEST(ShellAssets, PageScriptAndStyleHaveTheirTypes) {
  const auto page = serve_app_asset("/");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.view().find("<div id=\"app\">"), std::string::npos);
  EXPECT_NE(page.body.view().find("/assets/index.js"), std::string::npos);
  // The query is dropped before the lookup, and `/` names the same page as `/index.html`.
  EXPECT_EQ(serve_app_asset("/index.html?x=1").body, page.body);
  EXPECT_EQ(serve_app_asset("/assets/index.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_app_asset("/assets/style.css").content_type, "text/css; charset=utf-8");

  // Paths must match an asset exactly: a bare folder, a parent step and a name without its leading
  // slash all give 404, and that answer carries no policy header.
  for (const char* missing : {"/nope.js", "/assets/", "/../index.html", "index.html"}) {
    SCOPED_TRACE(missing);
    const auto r = serve_app_asset(missing);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Security-Policy"), nullptr);
  }
}

TEST(ShellAssets, SecurityPolicyKeepsScriptsToThePageItself) {
  const auto csp = content_security_policy();
  // The semicolon after `script-src 'self'` is part of the match, so adding another script source
  // behind it would fail the test. Inline code is allowed for styles only.
  for (const char* part : {"default-src 'self'", "script-src 'self';", "style-src 'self' 'unsafe-inline'",
                           "img-src 'self' holvex-asset: data:", "connect-src 'self' holvex-frame:",
                           "object-src 'none'", "base-uri 'self'", "frame-ancestors 'none'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST(ShellAssets, GunzipRefusesDamagedData) {
  // A long run of one letter packs very small, so the output is many times larger than the input.
  // The different ending shows that the last bytes are not lost.
  const std::string text(100000, 'x');
  auto good = gzip_bytes(text + "tail");
  auto round = gunzip(good);
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, text + "tail");

  auto truncated = good;
  truncated.resize(truncated.size() / 2);
  auto flipped = good;
  // A gzip stream ends with four CRC bytes and then four length bytes. The sixth byte from the end
  // is therefore the third CRC byte, and the compressed data and the length stay intact.
  flipped[flipped.size() - 6] ^= 0xff;  // the CRC no longer matches
  const std::vector<unsigned char> not_gzip = {'h', 'e', 'l', 'l', 'o'};
  for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::vector<unsigned char>>>{
           {"truncated", truncated}, {"crc", flipped}, {"not gzip", not_gzip}, {"empty", {}}}) {
    SCOPED_TRACE(name);
    auto r = gunzip(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(holvex::format_app_error(r.error()).find("could not be decompressed"), std::string::npos);
  }
}

TEST(ShellFrameScheme, EmptyPlayerSlotAnswers204WithCors) {
  const FrameSource empty_slot = [] { return std::optional<SchemeResponse>{}; };
  // A source that was never set and one that returns no frame must look the same to the page. The
  // CORS header is expected on this empty answer too.
  for (const FrameSource& source : {FrameSource{}, empty_slot}) {
    const auto r = serve_frame(source);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "*");
  }
  SchemeResponse frame;
  frame.content_type = "application/octet-stream";
  frame.body = "RGBA";
  // The status was never set on `frame`, so the 200 expected below is the default of
  // `SchemeResponse`.
  const auto r = serve_frame([&] { return std::optional<SchemeResponse>(frame); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "RGBA");
}

TEST(ShellFrameScheme, ThePlayersAnswerKeepsItsHeaderOrderWithTheTypeFirst) {
  holvex::player::FrameResponse frame;
  frame.status = 200;
  frame.headers = {{"Content-Type", "application/octet-stream"}, {"X-Frame-Width", "2"}, {"X-Frame-Height", "1"},
                   {"Access-Control-Allow-Origin", "*"}};
  frame.body = std::string(8, 'x');
  const auto r = frame_scheme_response(frame);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.content_type, "application/octet-stream");
  // `Content-Type` moves into its own field and leaves the list, so it is not sent twice; the
  // other headers keep their order.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"X-Frame-Width", "2"}, {"X-Frame-Height", "1"}, {"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(r.body, frame.body);
  // A lent body is handed on as it is, not copied.
  const auto pixels = std::make_shared<const std::string>(16, 'p');
  frame.body = holvex::base::SharedBytes(pixels, pixels->data(), pixels->size());
  // Equal addresses prove that the bytes are shared, which equal contents could not show.
  EXPECT_EQ(frame_scheme_response(frame).body.data(), pixels->data());
  const auto none = frame_scheme_response(holvex::player::no_frame_response());
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.reason, "No Content");
  EXPECT_TRUE(none.content_type.empty()) << "no type header on a 204";
  EXPECT_EQ(none.headers.size(), 1u);
}

TEST(ShellUrl, PercentDecoding) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  // Hex digits work in either case, so `%2F` and `%2f` both give a slash, and `%E6%97%A5` becomes
  // three raw bytes. An escape that is cut short or not hex refuses the whole text. So does `%00`,
  // because a zero byte would end the path early in C file calls.
  for (const auto& c : std::vector<Case>{{"/a%20b.jpg", "/a b.jpg"},
                                         {"/%E6%97%A5.png", "/\xE6\x97\xA5.png"},
                                         {"%2Fabs%2fpath", "/abs/path"},
                                         {"plain", "plain"},
                                         {"/x%2", nullptr},
                                         {"/x%", nullptr},
                                         {"/x%zz", nullptr},
                                         {"/x%00y", nullptr}}) {
    SCOPED_TRACE(c.in);
    auto r = percent_decode(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
}

TEST(ShellUrl, MimeTypes) {
  // The extension is matched without regard to case and taken from the last path component only:
  // the dot in `/dir.js/file` belongs to a folder, so that file gets the general binary type.
  for (const auto& [path, type] : std::vector<std::pair<const char*, const char*>>{
           {"/t/a.JPG", "image/jpeg"},
           {"/t/a.png", "image/png"},
           {"/t/a.webp", "image/webp"},
           {"/a.css", "text/css; charset=utf-8"},
           {"/dir.js/file", "application/octet-stream"},
           {"/noext", "application/octet-stream"}}) {
    EXPECT_EQ(mime_type_for(path), type) << path;
  }
}

TEST(ShellThumbnailScheme, ServesOnlyFilesInsideTheThumbnailsFolder) {
  holvex::test::TempDir tmp("holvex-thumbs");
  const fs::path data = tmp.path() / "data";
  const fs::path thumbs = data / "thumbnails";
  write_file(thumbs / "clip one.jpg", "JPEGDATA");
  write_file(thumbs / "sub" / "b.png", "PNGDATA");
  write_file(data / "secret.txt", "SECRET");
  write_file(data / "thumbnails-other" / "x.jpg", "OTHER");
  // Three links test resolution: one to a file outside the folder, one to the parent folder, and
  // one to a file inside, which must still be served.
  fs::create_symlink(data / "secret.txt", thumbs / "link.jpg");
  fs::create_directory_symlink(data, thumbs / "up");
  fs::create_symlink(thumbs / "clip one.jpg", thumbs / "inner.jpg");

  const std::string t = thumbs.string();
  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  // 403 means the path is malformed, relative or not below the folder; 404 means it is inside but
  // there is no regular file to send, as with `missing.jpg` and `sub`. For example,
  // `/sub/%2E%2E/%2E%2E/secret.txt` decodes to two parent steps from `sub`, which lands on
  // `data/secret.txt`. The `-other` row would pass a plain string prefix test, so the comparison
  // has to respect component boundaries.
  const std::vector<Case> cases = {
      {t + "/clip%20one.jpg", 200, "JPEGDATA"},
      {t + "/sub/b.png", 200, "PNGDATA"},
      {t + "/inner.jpg", 200, "JPEGDATA"},            // a symlink that stays inside
      {t + "/../secret.txt", 403, ""},                 // parent component
      {t + "/sub/%2E%2E/%2E%2E/secret.txt", 403, ""},  // escaped parent component
      {t + "/link.jpg", 403, ""},                      // symlink out of the folder
      {t + "/up/secret.txt", 403, ""},                 // through a symlinked folder
      {t + "-other/x.jpg", 403, ""},                   // a sibling sharing the prefix
      {(data / "secret.txt").string(), 403, ""},
      {"/etc/passwd", 403, ""},
      {"clip%20one.jpg", 403, ""},  // relative
      {t + "/x%zz.jpg", 403, ""},
      {t + "/x%00.jpg", 403, ""},
      {t + "/missing.jpg", 404, ""},
      {t, 403, ""},  // the folder itself
      {t + "/sub", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = serve_thumbnail(c.url, thumbs);
    EXPECT_EQ(r.status, c.status) << r.body.view();
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      // A refusal must not carry the contents of the file it refused, so the body is searched for
      // the marker texts written above.
      EXPECT_EQ(r.body.view().find("SECRET"), std::string::npos);
      EXPECT_EQ(r.body.view().find("OTHER"), std::string::npos);
    }
  }
  // No thumbnails folder yet: nothing is served.
  EXPECT_EQ(serve_thumbnail((data / "secret.txt").string(), tmp.path() / "none").status, 404);
}
#endif
