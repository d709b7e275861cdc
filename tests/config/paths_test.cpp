#include "ledger_backend/config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "config/env_guard.h"
#include "ledger_backend/common/errors.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using config_test::EnvGuard;

namespace {

using config_test::mode_of;

// Puts the three rebindable paths back after a test that moved them.
class RuntimePathsRestore {
 public:
  RuntimePathsRestore() : saved_{config::DATA_DIR(), config::DB_PATH(), config::SECRETS_PATH()} {
    env_.unset("QUENLO_DATA_DIR").unset("QUENLO_DB_PATH").unset("QUENLO_SECRETS_PATH");
  }
  ~RuntimePathsRestore() { config::_rebind_runtime_paths(saved_); }

 private:
  config::RuntimePaths saved_;
  EnvGuard env_;
};

// Runs the body with the working directory set to `dir`, restoring it afterwards.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(PathFromText, NormalizesLikeAPathObject) {
  struct Row {
    const char* text;
    const char* expected;
  } rows[] = {
      {"", "."},         {".", "."},          {"a//b/", "a/b"},      {"/", "/"},
      {"///x//", "/x"},  {"//srv/x", "//srv/x"}, {"./a/./b", "a/b"}, {"~/data", "~/data"},
      {"a/../b", "a/../b"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(config::_path_from_text(row.text), row.expected) << "text=" << row.text;
  }
  EXPECT_EQ(config::_join_path(".", "ledger.db"), "ledger.db");
  EXPECT_EQ(config::_join_path("/r/", "data"), "/r/data");
}

TEST(LoadValues, DefaultsWithoutOverrides) {
  EnvGuard env;
  env.unset("QUENLO_DATA_DIR").unset("QUENLO_DB_PATH").unset("QUENLO_SECRETS_PATH");
  env.unset("QUENLO_EXCEL_PATH").unset("QUENLO_PORT").unset("APPDATA").set("HOME", "/home/tester/");
  config::LoadValues v = config::_read_load_values("/opt/quenlo");
  EXPECT_EQ(v.project_root, "/opt/quenlo");
  EXPECT_EQ(v.data_dir, "/opt/quenlo/data");
  EXPECT_EQ(v.db_path, "/opt/quenlo/data/ledger.db");
  EXPECT_EQ(v.secrets_path, "/opt/quenlo/data/secrets.json");
  EXPECT_EQ(v.web_dir, "/opt/quenlo/web");
  EXPECT_EQ(v.home, "/home/tester");
  EXPECT_EQ(v.default_excel_path, "/home/tester/Desktop/Orvane.xlsx");
  EXPECT_EQ(v.roaming_appdata, "/home/tester/AppData/Roaming");
  EXPECT_EQ(v.default_port, 8787);
  EXPECT_EQ(config::DEFAULT_HOST, "127.0.0.1");
}

TEST(LoadValues, EnvironmentOverrides) {
  struct Row {
    const char* name;
    std::optional<std::string> data_dir, db_path, secrets_path, excel, port;
    std::string want_data, want_db, want_secrets, want_excel;
    std::int64_t want_port;
  } rows[] = {
      {"empty data dir means the working directory", "", {}, {}, {}, {}, ".", "ledger.db", "secrets.json",
       "/h/Desktop/Orvane.xlsx", 8787},
      {"tilde stays literal", "~/led", {}, {}, {}, {}, "~/led", "~/led/ledger.db", "~/led/secrets.json",
       "/h/Desktop/Orvane.xlsx", 8787},
      {"db path beats data dir", "/d", "/x/y.db", {}, {}, {}, "/d", "/x/y.db", "/d/secrets.json",
       "/h/Desktop/Orvane.xlsx", 8787},
      {"empty db and secrets paths", {}, "", "", {}, {}, "/r/data", ".", ".", "/h/Desktop/Orvane.xlsx", 8787},
      {"empty excel path falls back", {}, {}, {}, "", {}, "/r/data", "/r/data/ledger.db",
       "/r/data/secrets.json", "/h/Desktop/Orvane.xlsx", 8787},
      {"excel path and padded port", {}, {}, {}, "book.xlsx", " 9000 ", "/r/data", "/r/data/ledger.db",
       "/r/data/secrets.json", "book.xlsx", 9000},
      {"signed port is not range checked", {}, {}, {}, {}, "-5", "/r/data", "/r/data/ledger.db",
       "/r/data/secrets.json", "/h/Desktop/Orvane.xlsx", -5},
  };
  for (const auto& row : rows) {
    EnvGuard env;
    env.set("HOME", "/h");
    auto apply = [&](const char* var, const std::optional<std::string>& value) {
      if (value) {
        env.set(var, *value);
      } else {
        env.unset(var);
      }
    };
    apply("QUENLO_DATA_DIR", row.data_dir);
    apply("QUENLO_DB_PATH", row.db_path);
    apply("QUENLO_SECRETS_PATH", row.secrets_path);
    apply("QUENLO_EXCEL_PATH", row.excel);
    apply("QUENLO_PORT", row.port);
    config::LoadValues v = config::_read_load_values("/r");
    EXPECT_EQ(v.data_dir, row.want_data) << row.name;
    EXPECT_EQ(v.db_path, row.want_db) << row.name;
    EXPECT_EQ(v.secrets_path, row.want_secrets) << row.name;
    EXPECT_EQ(v.default_excel_path, row.want_excel) << row.name;
    EXPECT_EQ(v.default_port, row.want_port) << row.name;
  }
}

TEST(LoadValues, PortThatIsNotAnIntegerFailsTheLoad) {
  for (const char* port : {"", "  ", "abc", "80.5", "0x50", "12 34"}) {
    EnvGuard env;
    env.set("QUENLO_PORT", port);
    try {
      config::_read_load_values("/r");
      ADD_FAILURE() << "accepted port '" << port << "'";
    } catch (const common::ValueError& e) {
      EXPECT_STREQ(e.what(), "QUENLO_PORT 必须是整数") << "port '" << port << "'";
    }
  }
}

TEST(LoadValues, ProjectRootHoldsDataAndWeb) {
  const std::string& root = config::PROJECT_ROOT();
  EXPECT_TRUE(fs::path(root).is_absolute()) << root;
  EXPECT_EQ(config::WEB_DIR(), root + "/web");
  std::string source = fs::canonical(LEDGER_SOURCE_DIR).string();
  std::string binary = fs::weakly_canonical(LEDGER_BINARY_DIR).string();
  if (binary.rfind(source + "/", 0) == 0) {
    EXPECT_EQ(root, source);
  }
  EXPECT_FALSE(config::ORVANE_EXE_PATH().has_value());
  EXPECT_FALSE(config::ORVANE_MATERIALS_DB_PATH().has_value());
}

TEST(SetDataDir, RelativeTextBecomesAbsoluteAndRebindsEverything) {
  test_support::TempDir tmp;
  RuntimePathsRestore restore;
  const std::string startup_secrets = config::STARTUP_SECRETS_PATH();
  const std::string base = fs::canonical(tmp.path()).string();
  config::RuntimePaths paths;
  {
    WorkingDirectory cwd(tmp.path());
    paths = config::set_data_dir("runtime//nested/");
  }
  EXPECT_EQ(paths.data_dir, base + "/runtime/nested");
  EXPECT_EQ(paths.db_path, base + "/runtime/nested/ledger.db");
  EXPECT_EQ(paths.secrets_path, base + "/runtime/nested/secrets.json");
  EXPECT_TRUE(fs::is_directory(paths.data_dir));
  EXPECT_EQ(mode_of(paths.data_dir), 0700u);
  EXPECT_FALSE(fs::exists(paths.db_path));
  EXPECT_FALSE(fs::exists(paths.secrets_path));

  EXPECT_EQ(config::DATA_DIR(), paths.data_dir);
  EXPECT_EQ(config::DB_PATH(), paths.db_path);
  EXPECT_EQ(config::SECRETS_PATH(), paths.secrets_path);
  EXPECT_STREQ(std::getenv("QUENLO_DATA_DIR"), paths.data_dir.c_str());
  EXPECT_STREQ(std::getenv("QUENLO_DB_PATH"), paths.db_path.c_str());
  EXPECT_STREQ(std::getenv("QUENLO_SECRETS_PATH"), paths.secrets_path.c_str());
  EXPECT_EQ(config::STARTUP_SECRETS_PATH(), startup_secrets);
}

TEST(SetDataDir, ExpandsTildeAndResolvesLinks) {
  test_support::TempDir tmp;
  RuntimePathsRestore restore;
  EnvGuard env;
  const std::string base = fs::canonical(tmp.path()).string();
  env.set("HOME", base);
  EXPECT_EQ(config::set_data_dir("~/ledger").data_dir, base + "/ledger");

  fs::create_directory(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  EXPECT_EQ(config::set_data_dir(tmp.file("link") + "/new").data_dir, base + "/real/new");
  EXPECT_TRUE(fs::is_directory(base + "/real/new"));
}

TEST(SetDataDir, ExistingDirectoryGetsOwnerOnlyMode) {
  test_support::TempDir tmp;
  RuntimePathsRestore restore;
  fs::create_directory(tmp.path() / "d");
  ::chmod(tmp.file("d").c_str(), 0755);
  config::set_data_dir(tmp.file("d"));
  EXPECT_EQ(mode_of(tmp.file("d")), 0700u);
}

TEST(SetDataDir, FileInTheWayFailsBeforeAnythingChanges) {
  test_support::TempDir tmp;
  RuntimePathsRestore restore;
  test_support::write_file(tmp.file("occupied"), "x");
  const std::string before = config::DATA_DIR();
  EXPECT_THROW(config::set_data_dir(tmp.file("occupied")), fs::filesystem_error);
  EXPECT_THROW(config::set_data_dir(tmp.file("occupied") + "/below"), fs::filesystem_error);
  EXPECT_EQ(config::DATA_DIR(), before);
  EXPECT_EQ(std::getenv("QUENLO_DATA_DIR"), nullptr);
}

TEST(EnsureDataDir, CreatesTheCurrentBindingWithParents) {
  test_support::TempDir tmp;
  RuntimePathsRestore restore;
  const std::string dir = tmp.file("a/b/c");
  config::_rebind_runtime_paths({dir, dir + "/ledger.db", dir + "/secrets.json"});
  config::ensure_data_dir();
  config::ensure_data_dir();  // an existing directory is fine
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  test_support::write_file(tmp.file("file"), "x");
  config::_rebind_runtime_paths({tmp.file("file"), "", ""});
  EXPECT_THROW(config::ensure_data_dir(), fs::filesystem_error);
}

TEST(ChmodQuietly, IgnoresOperatingSystemErrors) {
  test_support::TempDir tmp;
  EXPECT_NO_THROW(config::_chmod_quietly(tmp.file("missing"), 0600));
  test_support::write_file(tmp.file("f"), "x");
  config::_chmod_quietly(tmp.file("f"), 0640);
  EXPECT_EQ(mode_of(tmp.file("f")), 0640u);
}

}  // namespace
