// The embedded-file lookup: path clean-up, fallbacks to the page, and the type answered.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/embedded_files.hpp"

using namespace vantolo::shell;
using namespace std::string_literals;

namespace {

// Gives the first embedded path with this start and end, or an empty string when none fits. The
// middle is left open, so a test can ask for the style sheet without spelling out its full name.
std::string find_path(std::string_view prefix, std::string_view suffix) {
  for (const auto& f : detail::embedded_files()) {
    if (f.path.starts_with(prefix) && f.path.ends_with(suffix)) return std::string(f.path);
  }
  return {};
}

// Matches the whole path exactly, with none of the clean-up that serve_embedded_asset does. An
// unknown path and an empty file both give an empty view, so a test that wants the file present
// checks for non-empty bytes.
std::string_view bytes_of(std::string_view path) {
  for (const auto& f : detail::embedded_files()) {
    if (f.path == path) return f.bytes;
  }
  return {};
}

}  // namespace

TEST(EmbeddedFiles, HoldThePageOneScriptOneStyleSheetAndTheFonts) {
  EXPECT_FALSE(bytes_of("/index.html").empty());
  EXPECT_FALSE(find_path("/assets/index-", ".js").empty());
  EXPECT_FALSE(find_path("/assets/index-", ".css").empty());
  EXPECT_FALSE(find_path("/assets/figtree-latin-wght-normal-", ".woff2").empty());
  EXPECT_FALSE(find_path("/assets/bricolage-grotesque-latin-wght-normal-", ".woff2").empty());
  std::string_view page = bytes_of("/index.html");
  EXPECT_NE(page.find("<title>Vantolo</title>"), std::string_view::npos);
  EXPECT_NE(page.find("id=\"root\""), std::string_view::npos);
  // The policy forbids inline script: the page may only load script files.
  EXPECT_EQ(page.find("<script>"), std::string_view::npos);
}

TEST(ServeEmbeddedAsset, AnswersEachPathWithTheRightFileAndType) {
  const std::string css = find_path("/assets/index-", ".css");
  const std::string font = find_path("/assets/figtree-latin-wght-normal-", ".woff2");
  ASSERT_FALSE(css.empty());
  ASSERT_FALSE(font.empty());
  // The first '-' is the one that ends "/assets/index-", so "%2D" stands in for it and must decode
  // back to the same file. The assertions above have to come first: in an empty path find would
  // give npos and replace would throw.
  std::string css_escaped = css;
  css_escaped.replace(css_escaped.find('-'), 1, "%2D");

  struct Case {
    std::string path;
    std::string file;  // the embedded file whose bytes are answered
    std::string mime;
  };
  // A path with no file behind it still gets an answer: the page's bytes, typed by the extension
  // asked for. So "/assets/missing.js" gives index.html as text/javascript, and "/sell", with no
  // extension, gives it as text/html. The broken escape in "/%zz.css" is no error either and ends
  // at the page as text/css.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {css, css, "text/css"},
      {css + "/", css, "text/css"},
      {css_escaped, css, "text/css"},
      {css.substr(1), css, "text/css"},
      {"/sell", "/index.html", "text/html"},
      {"/sell/", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/javascript"},
      {"/assets/missing.json", "/index.html", "application/json"},
      {"/assets/missing.svg", "/index.html", "image/svg+xml"},
      {"/%FF%FE", "/index.html", "text/html"},
      {"/%zz.css", "/index.html", "text/css"},
      {font, font, "application/font-woff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path " + c.path);
    auto asset = serve_embedded_asset(c.path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, bytes_of(c.file));
    EXPECT_EQ(asset->mime, c.mime);
  }
}

TEST(MimeFromBytes, KnowsBinarySignaturesAndPassesOverText) {
  struct Case {
    std::string bytes;
    std::string mime;
  };
  // The s suffix keeps the NUL bytes inside these literals. Without it the icon row, which starts
  // with a NUL, would become an empty string. An empty type means that no signature matched, as
  // for HTML, script and style text.
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\1\0\1\0\x10\x10"s, "image/vnd.microsoft.icon"},
      {"%PDF-1.7\n"s, "application/pdf"},
      {"wOFF\0\1\0\0"s, "application/font-woff"},
      {"wOF2\0\1\0\0"s, "application/font-woff"},
      {"<!doctype html><html>"s, ""},
      {"export const a = 1;"s, ""},
      {"body { color: red }"s, ""},
      {"plain words"s, ""},
      {""s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(mime_from_bytes(c.bytes), c.mime);
  }
}

TEST(MimeFromName, FollowsTheExtensionTable) {
  // The match is case-sensitive, so "a.JS" falls to the default text/html, as a name without an
  // extension does. "a.woff2" gets that default too; an embedded font is still answered as
  // application/font-woff because its leading bytes settle the type.
  const std::pair<std::string, std::string> cases[] = {
      {"a.css", "text/css"},
      {"a.less", "text/css"},
      {"a.sass", "text/css"},
      {"a.styl", "text/css"},
      {"a.csv", "text/csv"},
      {"a.html", "text/html"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"},
      {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"},
      {"a.mp4", "video/mp4"},
      {"a.bin", "application/octet-stream"},
      {"a.rtf", "application/rtf"},
      {"a.svg", "image/svg+xml"},
      {"a.txt", "text/plain"},
      {"a.woff2", "text/html"},
      {"sell", "text/html"},
      {"a.JS", "text/html"},
  };
  for (const auto& [name, mime] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mime_from_name(name), mime);
  }
}
