// Each third-party library linked into one program and used for real: on Windows this is the
// cross-built static library running under Wine, on Linux Debian's shared one.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Takes two digits at a time, so "9d61" gives 0x9d, 0x61. Writing the bound as i + 1 keeps an
// empty text from wrapping the unsigned size, and drops an odd last digit.
std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The number wraps every 37 lines, which makes the 43458 bytes so repetitive that a compressor has
// to shrink them a lot.
std::string sample_text() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of the sample\n";
  return text;
}

TEST(ThirdParty, CurlSpeaksHttpAndHttpsAndTakesACaBlob) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The pointer is null when curl was built without TLS, and the lines below build a string_view
  // from it.
  ASSERT_NE(info->ssl_version, nullptr);
#ifdef _WIN32
  EXPECT_NE(std::string_view(info->ssl_version).find("mbedTLS"), std::string_view::npos)
      << info->ssl_version;
#endif
  bool http = false, https = false;
  // The protocol list ends with a null pointer. Whole names are compared, so "https" alone does
  // not count as "http".
  for (const char* const* p = info->protocols; *p != nullptr; ++p) {
    http = http || std::string_view(*p) == "http";
    https = https || std::string_view(*p) == "https";
  }
  EXPECT_TRUE(http && https);

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  // There is no certificate between the markers: only the acceptance of the option is checked,
  // since the request below is plain HTTP and needs no CA.
  std::string pem = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  // With CURL_BLOB_COPY curl keeps its own copy, so pem need not outlive the handle.
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);
  // Port 1 on loopback has no listener: the sockets layer answers at once.
  curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:1/");
  // An empty proxy overrides proxy settings from the environment, which would otherwise send the
  // request elsewhere and change the result.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  EXPECT_EQ(curl_easy_perform(curl), CURLE_COULDNT_CONNECT);
  curl_easy_cleanup(curl);
}

TEST(ThirdParty, SodiumVerifiesAnEd25519Signature) {
  // Must run before the other sodium calls. It returns 1 when the library is already initialized,
  // so only a negative result is a failure.
  ASSERT_GE(sodium_init(), 0);
  // RFC 8032, test 1: the empty message.
  const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto pub = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), nullptr, 0, pub.data()), 0);
  // One flipped bit must turn acceptance into refusal, which shows that the check above does not
  // pass for just any signature.
  sig[5] ^= 1;
  EXPECT_NE(crypto_sign_verify_detached(sig.data(), nullptr, 0, pub.data()), 0);

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // The key pair follows from the seed alone, so the public key has to equal the published one.
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, seed.data()), 0);
  EXPECT_EQ(std::vector<unsigned char>(pk, pk + sizeof pk), pub);
  // The random generator works on this system.
  unsigned char a[32] = {}, b[32] = {};
  randombytes_buf(a, sizeof a);
  randombytes_buf(b, sizeof b);
  // Both arrays start zeroed, so a generator that writes nothing fails here. The explicit length
  // keeps zero bytes from ending the comparison early.
  EXPECT_NE(std::string_view(reinterpret_cast<char*>(a), 32),
            std::string_view(reinterpret_cast<char*>(b), 32));
}

TEST(ThirdParty, BrotliRoundTripsAndRefusesCorruptInput) {
  const std::string text = sample_text();
  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
  // Holds the capacity on the way in and the number of bytes written on the way out.
  std::size_t packed_size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()),
                                    &packed_size, packed.data()));
  EXPECT_LT(packed_size, text.size() / 10);
  std::string out(text.size(), '\0');
  std::size_t out_size = out.size();
  ASSERT_EQ(BrotliDecoderDecompress(packed_size, packed.data(), &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(out.substr(0, out_size), text);
  // Brotli has no checksum, so the refusal rests on this flip upsetting the stream itself; another
  // text or quality changes which byte is hit.
  packed[packed_size / 2] ^= 0x55;
  // The first decode overwrote this with its output length, so the capacity is set again.
  out_size = out.size();
  EXPECT_NE(BrotliDecoderDecompress(packed_size, packed.data(), &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
}

// Zip archives hold raw deflate streams (no zlib header).
TEST(ThirdParty, ZlibRoundTripsARawDeflateStream) {
  const std::string text = sample_text();
  z_stream z{};
  // Negative window bits select a raw stream; 15 stands for a 32 KB window.
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the settings above, so it is asked for after the init. It lets a single
  // deflate call with Z_FINISH reach the end of the stream.
  std::vector<unsigned char> packed(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  packed.resize(z.total_out);
  deflateEnd(&z);

  z_stream in{};
  // Has to be negative as well, or inflate would look for a zlib header and reject the data.
  ASSERT_EQ(inflateInit2(&in, -15), Z_OK);
  // The 16 spare bytes let an overlong result show up as a difference in the comparison, once
  // total_out has cut the buffer to the real length.
  std::string out(text.size() + 16, '\0');
  in.next_in = packed.data();
  in.avail_in = static_cast<uInt>(packed.size());
  in.next_out = reinterpret_cast<Bytef*>(out.data());
  in.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(inflate(&in, Z_FINISH), Z_STREAM_END);
  out.resize(in.total_out);
  inflateEnd(&in);
  EXPECT_EQ(out, text);
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())),
            crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
}

}  // namespace
