/*
 * Checks the table of page files built into the program and the functions that answer requests
 * from it. Stored Brotli streams are inflated through serve_asset and compared with the source
 * files on disk, so the tests need the directory named by KIVO_PAGE_DIR at run time. The other
 * tests cover the links inside the document, refusals for unknown paths and bad streams, and the
 * mapping from addresses to keys and content types.
 */
#include "kivo/shell/assets.hpp"

#include <gtest/gtest.h>

#include "kivo/platform/files.hpp"

namespace kivo::shell {
namespace {

// The order matters: the content type checks below take index 1 as the script and index 2 as the
// style sheet. The names must match the files of the built page, so they change when the page's
// file names do.
const std::vector<std::string> kKeys = {"/index.html", "/assets/index-CQxf95v6.js",
                                        "/assets/index-AVbhpsKI.css"};

TEST(PageAssets, EachKeyIsServedInflatedAsBuilt) {
  const AssetTable& table = built_page_assets();
  // Equal counts, together with the lookup of each distinct key below, prove that the table holds
  // these files and no others.
  ASSERT_EQ(table.files.size(), kKeys.size());
  for (const auto& key : kKeys) {
    ASSERT_TRUE(table.files.contains(key)) << key;
    // The keys start with a slash, so they can be appended to the directory as they are.
    const auto source = platform::read_file(std::string(KIVO_PAGE_DIR) + key);
    ASSERT_TRUE(source) << key;
    const StoredAsset& stored = table.files.find(key)->second;
    EXPECT_LT(stored.brotli.size(), source->size()) << key;
    const AssetResponse answer = serve_asset(table, key);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, *source) << key;
    EXPECT_EQ(answer.body.size(), stored.size);
    // The document carries the page's policy; the script and the style sheet no header.
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const Headers expected =
        key == "/index.html"
            ? Headers{{"Content-Security-Policy", std::string(kPageContentSecurityPolicy)}}
            : Headers{};
    EXPECT_EQ(answer.headers, expected) << key;
  }
  EXPECT_EQ(serve_asset(table, "/index.html").content_type, "text/html");
  EXPECT_EQ(serve_asset(table, kKeys[1]).content_type, "text/javascript");
  EXPECT_EQ(serve_asset(table, kKeys[2]).content_type, "text/css");
}

TEST(PageAssets, TheDocumentNamesItsScriptAndStyleByTheirKeys) {
  const std::string page = serve_asset(built_page_assets(), "/index.html").body;
  EXPECT_NE(page.find(R"(<script type="module" crossorigin src="/assets/index-CQxf95v6.js">)"),
            std::string::npos);
  EXPECT_NE(page.find(R"(href="/assets/index-AVbhpsKI.css")"), std::string::npos);
  EXPECT_NE(page.find(R"(<div id="root"></div>)"), std::string::npos);
  // The digest is kept as hexadecimal text, two digits for each of its 32 bytes.
  EXPECT_EQ(built_page_assets().script_sha256_hex.size(), 64u);
}

TEST(PageAssets, MissingPathsAndDamagedStreams) {
  const AssetTable& table = built_page_assets();
  // Lookup is by exact key: case counts, the leading slash is required and a directory is not a
  // file. Even "/" is missing here, because turning it into "/index.html" is the work of
  // asset_path_of, not of serve_asset.
  for (const char* path : {"/", "/missing.js", "/INDEX.HTML", "index.html", "/assets/"}) {
    const AssetResponse answer = serve_asset(table, path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_TRUE(answer.body.empty());
  }
  StoredAsset damaged{"\x1b\x02\x00\xff garbage", 3};
  EXPECT_FALSE(inflate_asset(damaged));
  // A whole stream that inflates to another size than the table says is refused too.
  StoredAsset sized = table.files.find("/index.html")->second;
  // The stream itself stays intact, so the refusal can come only from comparing the inflated
  // length with the recorded one.
  sized.size += 1;
  EXPECT_FALSE(inflate_asset(sized));
}

TEST(PageAssets, RequestPathsAndContentTypes) {
  struct Case {
    const char* address;
    const char* path;
  };
  const Case cases[] = {
      {"kivo://localhost/index.html", "/index.html"},
      {"kivo://localhost/", "/index.html"},
      {"kivo://localhost", "/index.html"},
      {"kivo://localhost/assets/a.js?v=1#x", "/assets/a.js"},
      {"index.html", "/index.html"},
      {"/assets/b.css", "/assets/b.css"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_of(c.address), c.path) << c.address;
  EXPECT_EQ(content_type_for("/a/b.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/a/b.woff2"), "font/woff2");
  // The dot belongs to the directory name, so the file "c" has no extension and gets the fallback
  // type.
  EXPECT_EQ(content_type_for("/a.b/c"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/x"), "application/octet-stream");
}

}  // namespace
}  // namespace kivo::shell
