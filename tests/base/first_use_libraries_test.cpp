// The tables of libcrypto, ICU and SQLite, loaded on first use: what a missing library or symbol
// reports, libcrypto's cipher functions doing AES-256-GCM through the table, and a database copy
// through SQLite's online backup.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/libcrypto.hpp"
#include "base/libicu.hpp"
#include "base/libsqlite.hpp"
#include "base/sqlite.hpp"
#include "support/scratch.hpp"

namespace korvel {
namespace {

// Reads two hex digits at a time and never checks the input, so an odd trailing digit is dropped:
// for "abc" the step at i = 2 fails 3 < 3, and the result is the single byte 0xab.
std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::string pair(hex.substr(i, 2));
    bytes.push_back(static_cast<unsigned char>(std::stoi(pair, nullptr, 16)));
  }
  return bytes;
}

TEST(FirstUseLibraries, AMissingLibraryOrSymbolIsNamedAndLeavesAnEmptyTable) {
  struct Case {
    const char* what;
    std::function<std::string()> failure;  // the failure text, after checking the table is empty
    std::string names;
  };
  // Each loader lambda loads a table from the given soname and checks that two of its entries
  // stayed null after a failed load, so no table comes back partly filled; it then hands back the
  // failure text for the case's substring check.
  const auto crypto = [](const char* soname) {
    const auto loaded = dynamic_library::load<libcrypto::Api>(soname);
    EXPECT_EQ(loaded.api.EVP_MD_CTX_new, nullptr);
    EXPECT_EQ(loaded.api.RAND_bytes, nullptr);
    return loaded.failure;
  };
  const auto icu = [](const char* soname) {
    const auto loaded = dynamic_library::load<libicu::Api>(soname);
    EXPECT_EQ(loaded.api.u_strFromUTF8, nullptr);
    EXPECT_EQ(loaded.api.u_strToUTF8, nullptr);
    return loaded.failure;
  };
  const auto sqlite = [](const char* soname) {
    const auto loaded = dynamic_library::load<libsqlite::Api>(soname);
    EXPECT_EQ(loaded.api.sqlite3_open_v2, nullptr);
    EXPECT_EQ(loaded.api.sqlite3_free, nullptr);
    return loaded.failure;
  };
  // The ICU headers rename functions with the major version, so with a major of, say, 74 the
  // symbol sought in libc is "u_strFromUTF8_74".
  const std::string icu_major = std::to_string(U_ICU_VERSION_MAJOR_NUM);
  // No system provides this soname, so every "no library" case must name it in its failure text.
  const char* absent = "libkorvel-absent.so.7";
  // libc.so.6 always loads, so the libc cases reach symbol lookup and must report the first
  // function that libc lacks rather than a loader error.
  const std::vector<Case> cases = {
      {"crypto, no library", [&] { return crypto(absent); }, absent},
      {"crypto, no symbol", [&] { return crypto("libc.so.6"); }, "EVP_MD_CTX_new"},
      {"icu, no library", [&] { return icu(absent); }, absent},
      // The versioned name the headers give the function is the one looked up.
      {"icu, no symbol", [&] { return icu("libc.so.6"); }, "u_strFromUTF8_" + icu_major},
      {"sqlite, no library", [&] { return sqlite(absent); }, absent},
      {"sqlite, no symbol", [&] { return sqlite("libc.so.6"); }, "sqlite3_open_v2"},
  };
  // Only containment is checked, not exact text, so the loader's own wording around the name may
  // vary.
  for (const Case& c : cases) {
    const std::string failure = c.failure();
    EXPECT_NE(failure.find(c.names), std::string::npos) << c.what << ": " << failure;
  }

  // checked must throw for a table whose load failed; the message has to start with the label and
  // still carry the loader's reason, which names the soname.
  const auto missing_crypto = dynamic_library::load<libcrypto::Api>(absent);
  const auto missing_sqlite = dynamic_library::load<libsqlite::Api>(absent);
  const std::vector<std::pair<std::string, std::function<void()>>> checks = {
      {"libcrypto", [&] { dynamic_library::checked(missing_crypto, "libcrypto"); }},
      {"SQLite", [&] { dynamic_library::checked(missing_sqlite, "SQLite"); }},
  };
  for (const auto& [label, check] : checks) {
    try {
      check();
      ADD_FAILURE() << label << ": no error for a missing library";
    } catch (const ContextError& error) {
      // rfind with position 0 is a starts-with test: it can only return 0 or npos.
      EXPECT_EQ(std::string(error.what()).rfind(label + " is unavailable: ", 0), 0u)
          << error.what();
      EXPECT_NE(std::string(error.what()).find(absent), std::string::npos) << error.what();
    }
  }
}

// The online backup through the table: the copy holds the source's committed rows, and a
// destination that cannot be written reports SQLite's reason.
TEST(FirstUseLibraries, CopyDatabaseCopiesCommittedRowsAndReportsAReadOnlyTarget) {
  testing::ScratchDir dir;
  const auto source_path = dir.path() / "source.sqlite";
  {
    // The source is created and filled inside its own scope, so its handle is closed before the
    // file is reopened read-only below.
    sqlite::Database source = sqlite::Database::open(source_path, {.create_if_missing = true});
    source.exec("CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('kept'), ('also kept')");
  }
  // Opened read-only because the backup only reads from the source.
  sqlite::Database source = sqlite::Database::open(source_path, {.read_only = true});
  {
    sqlite::Database copy =
        sqlite::Database::open(dir.path() / "copy.sqlite", {.create_if_missing = true});
    sqlite::copy_database(source, copy);
    // group_concat joins every row into one result row, so a single step checks both copied rows.
    sqlite::Statement rows = copy.prepare("SELECT group_concat(body, '|') FROM notes");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.column_text(0), "kept|also kept");
  }
  // A second read-only handle on the source file is the destination, so the backup cannot write
  // and SQLite's readonly reason must appear in the error.
  sqlite::Database read_only = sqlite::Database::open(source_path, {.read_only = true});
  try {
    sqlite::copy_database(source, read_only);
    ADD_FAILURE() << "a read-only destination was written";
  } catch (const ContextError& error) {
    EXPECT_NE(std::string(error.what()).find("readonly"), std::string::npos) << error.what();
  }
}

// The GCM reference vector with a 256-bit key, additional data and a 60-byte text.
TEST(FirstUseLibraries, Aes256GcmSealsThroughTheTable) {
  // Every cipher call below goes through this function table instead of direct linking.
  const libcrypto::Api& c = libcrypto::api();
  const auto key = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto iv = from_hex("cafebabefacedbaddecaf888");
  const auto aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto plain = from_hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  const auto sealed = from_hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  const std::size_t text_size = plain.size();

  EVP_CIPHER_CTX* ctx = c.EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  int n = 0;
  // GCM output is as long as the input, and the 16-byte tag is stored right after it, so out has
  // the same layout as the expected value, ciphertext followed by tag.
  std::vector<unsigned char> out(text_size + 16);
  ASSERT_EQ(c.EVP_EncryptInit_ex(ctx, c.EVP_aes_256_gcm(), nullptr, key.data(), iv.data()), 1);
  // A null output buffer makes EncryptUpdate take these bytes as additional authenticated data,
  // which is authenticated but not encrypted.
  ASSERT_EQ(c.EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  ASSERT_EQ(c.EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(text_size)), 1);
  int total = n;
  // For GCM, Final writes no further bytes here, which the size check after it confirms.
  ASSERT_EQ(c.EVP_EncryptFinal_ex(ctx, out.data() + total, &n), 1);
  total += n;
  ASSERT_EQ(static_cast<std::size_t>(total), text_size);
  // The tag can be read only after Final, and it goes into the 16 bytes just past the ciphertext.
  ASSERT_EQ(c.EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total), 1);
  EXPECT_EQ(out, sealed);
  c.EVP_CIPHER_CTX_free(ctx);
}

}  // namespace
}  // namespace korvel
