#include "base/seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "support/scratch.hpp"
#include "support/sealed_text.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

std::string key_bytes(const seal::Key& key) {
  return std::string(reinterpret_cast<const char*>(key.bytes().data()), key.bytes().size());
}

TEST(Seal, RoundTripsAndRejectsAnyAlteredByteOrOtherKey) {
  const seal::Key key = seal::Key::generate();
  for (const std::string& plain :
       {std::string(), std::string("t"), std::string("tok\0en", 6), std::string(1000, 'x')}) {
    const std::string sealed = seal::seal(key, plain);
    ASSERT_EQ(sealed.size(), seal::kNonceBytes + plain.size() + seal::kTagBytes);
    EXPECT_EQ(testing::open_sealed(key, sealed), plain);
    // A flipped bit anywhere (nonce, cipher text, tag) fails the open.
    for (std::size_t i = 0; i < sealed.size(); i += std::max<std::size_t>(1, sealed.size() / 40)) {
      std::string altered = sealed;
      altered[i] = static_cast<char>(altered[i] ^ 0x01);
      EXPECT_EQ(testing::open_sealed(key, altered), std::nullopt) << "byte " << i;
    }
    EXPECT_EQ(testing::open_sealed(key, sealed.substr(0, sealed.size() - 1)), std::nullopt);
    EXPECT_EQ(testing::open_sealed(seal::Key::generate(), sealed), std::nullopt);
  }
  EXPECT_EQ(testing::open_sealed(key, ""), std::nullopt);
}

TEST(Seal, EachSealUsesAFreshNonce) {
  const seal::Key key = seal::Key::generate();
  const std::string first = seal::seal(key, "same token");
  const std::string second = seal::seal(key, "same token");
  EXPECT_NE(first.substr(0, seal::kNonceBytes), second.substr(0, seal::kNonceBytes));
  EXPECT_NE(first, second);
  EXPECT_NE(key_bytes(seal::Key::generate()), key_bytes(seal::Key::generate()));
}

TEST(Seal, TextFormIsVersionedBase64) {
  const seal::Key key = seal::Key::generate();
  const std::string text = seal::seal_text(key, "s3cr3t-token");
  ASSERT_TRUE(text.starts_with("v1:"));
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(testing::open_sealed_text(key, text), "s3cr3t-token");
  EXPECT_EQ(testing::open_sealed_text(key, "v2:" + text.substr(3)), std::nullopt);
  EXPECT_EQ(testing::open_sealed_text(key, text.substr(3)), std::nullopt);
  EXPECT_EQ(testing::open_sealed_text(key, "v1:not base64!"), std::nullopt);
}

TEST(Seal, Base64MatchesTheStandardVectorsAndRejectsOtherText) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(seal::base64_encode(plain), encoded);
    EXPECT_EQ(testing::base64_decode(encoded), plain) << encoded;
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v\n", "Zm-v"}) {
    EXPECT_EQ(testing::base64_decode(bad), std::nullopt) << bad;
  }
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(SealKeyFile, IsCreatedPrivateOnceAndThenReused) {
  ScratchDir scratch;
  const fs::path path = scratch / "hub.key";
  const seal::Key created = seal::load_or_create_key_file(path);
  EXPECT_EQ(fs::file_size(path), seal::kKeyBytes);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(key_bytes(seal::load_or_create_key_file(path)), key_bytes(created));
  EXPECT_EQ(key_bytes(seal::read_key_file(path)), key_bytes(created));
  EXPECT_EQ(testing::read_file(path), key_bytes(created));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

TEST(SealKeyFile, RacingCreatorsAllEndWithTheSameKey) {
  ScratchDir scratch;
  const fs::path path = scratch / "hub.key";
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] { keys[i] = key_bytes(seal::load_or_create_key_file(path)); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& key : keys) EXPECT_EQ(key, testing::read_file(path));
}

TEST(SealKeyFile, RefusesFilesThatAreNotAPlainKey) {
  ScratchDir scratch;
  testing::write_file(scratch / "good.key", std::string(32, 'k'));
  const struct {
    const char* name;
    void (*make)(const fs::path& path, const fs::path& dir);
  } cases[] = {
      {"short",
       [](const fs::path& p, const fs::path&) { testing::write_file(p, std::string(31, 'k')); }},
      {"long",
       [](const fs::path& p, const fs::path&) { testing::write_file(p, std::string(33, 'k')); }},
      {"empty", [](const fs::path& p, const fs::path&) { testing::write_file(p, ""); }},
      {"symlink",
       [](const fs::path& p, const fs::path& d) { fs::create_symlink(d / "good.key", p); }},
      {"folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch / (std::string(c.name) + ".key");
    c.make(path, scratch.path());
    EXPECT_THROW(seal::read_key_file(path), ContextError);
    EXPECT_THROW(seal::load_or_create_key_file(path), ContextError);
  }
  EXPECT_THROW(seal::read_key_file(scratch / "missing.key"), ContextError);
  EXPECT_FALSE(fs::exists(scratch / "missing.key"));
}

}  // namespace
}  // namespace korvel
