/*
 * Pins the settings that build_app_context puts into the application context: identity, window,
 * bundle and installer on one side, update endpoints, script hash, page assets and icon on the
 * other. Each test builds a context of its own, so they can run in either order. The expected
 * values are literals, so a deliberate change to a setting has to be made here too.
 */
#include "kivo/shell/app_context.hpp"

#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

TEST(AppContext, IdentityWindowAndInstallerSettings) {
  auto context = build_app_context();
  // Asserted rather than expected, because the next line dereferences the result and a failed
  // build holds no context.
  ASSERT_TRUE(context) << context.error();
  const AppContext& c = *context;
  EXPECT_EQ(c.identifier, "ru.vantiro.kivovpn");
  EXPECT_EQ(c.package.name, "Kivo VPN");
  EXPECT_EQ(c.package.version.text(), "0.1.2");
  EXPECT_EQ(c.package.authors, "Kivo VPN");
  EXPECT_EQ(c.package.description, "Kivo VPN Windows client");
  EXPECT_EQ(c.package.package_name, "kivo-vpn-windows-client");

  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* main = find_window(c, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Kivo VPN");
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(page_address(*main), "kivo://localhost/index.html");
  EXPECT_EQ(main->width, 1180);
  EXPECT_EQ(main->height, 760);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 640);
  EXPECT_TRUE(main->resizable);
  EXPECT_EQ(find_window(c, "other"), nullptr);

  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/icon.ico", "icons/icon.png"}));
  EXPECT_EQ(c.bundle.resources, (std::vector<std::string>{"bin/xray", "bin/tuic", "bin/hysteria",
                                                          "bin/kivo-tunnel-service"}));
  EXPECT_EQ(c.installer_kind, "nsis");
}

TEST(AppContext, UpdateSettingsPolicyAndIcon) {
  const AppContext c = *build_app_context();
  ASSERT_EQ(c.updater.endpoints.size(), 2u);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/releases/windows/latest.json"));
  EXPECT_TRUE(c.updater.endpoints[1].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[1].ends_with("/file/kivo-downloads/clients/windows/latest.json"));
  EXPECT_EQ(c.updater.install_mode, "passive");

  EXPECT_FALSE(c.content_security_policy);
  ASSERT_EQ(c.script_hash_sources.size(), 1u);
  // A SHA-256 digest is 32 bytes, which base64 turns into 44 characters ending in one equals sign.
  // With the opening quote, the seven characters of the prefix and the closing quote that makes 1
  // + 7 + 44 + 1 = 53.
  EXPECT_EQ(c.script_hash_sources[0].size(), 53u);
  EXPECT_TRUE(c.script_hash_sources[0].starts_with("'sha256-"));
  EXPECT_TRUE(c.script_hash_sources[0].ends_with("='"));
  // Compares addresses: the context points at the same table that built_page_assets returns, not
  // at a copy.
  EXPECT_EQ(c.assets, &built_page_assets());

  ASSERT_EQ(c.icon.rgba.size(), 1024u);
  EXPECT_EQ(c.icon.width, 16);
  EXPECT_EQ(c.icon.height, 16);
  // The buffer holds 16 x 16 pixels of four bytes, 1024 in all, and index 3 is the first pixel's
  // alpha. The cast matters where char is signed, since a byte of 255 would otherwise read as -1.
  for (std::size_t i = 3; i < c.icon.rgba.size(); i += 4) {
    ASSERT_EQ(static_cast<unsigned char>(c.icon.rgba[i]), 255u) << "pixel " << i / 4;
  }
}

}  // namespace
}  // namespace kivo::shell
