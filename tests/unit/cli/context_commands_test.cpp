// The context commands through the real `kav` binary.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/support.hpp"

namespace kav::test {
namespace {

// Each test gets its own object and so its own folder. The kav calls within one test share that
// folder as install root, so a context saved by one call is visible to the next.
class KavContexts : public ::testing::Test {
 protected:
  TempDir tmp;
  // An entry without a value stands for a variable the binary must not see, so a KAV_CONTEXT set
  // in the developer's shell cannot decide the result.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"DEPLOY_PROFILE", "saas"},  {"KAV_INSTALL_ROOT", tmp.path().string()}, {"KAV_CONTEXT", std::nullopt},
            {"HOME", (tmp / "home").string()}, {"CORE_SERVICE_URL", std::nullopt}};
  }
  // Entries in extra replace the defaults of the same name, so a test can switch DEPLOY_PROFILE
  // for one call.
  CmdResult kav(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) const {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return run_bin("kav", args, e);
  }
};

TEST_F(KavContexts, EntryExitCodes) {
  auto none = kav({});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.out.find("usage: kav"), std::string::npos);
  EXPECT_EQ(kav({"nope"}).code, 2);
  // The profile error is one JSON object on stderr, and stdout stays empty so that a caller
  // reading it gets no half answer.
  auto bad = kav({"context-show"}, {{"DEPLOY_PROFILE", "cloud"}});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "{\"error\": \"Unrecognised DEPLOY_PROFILE value: 'cloud'. Expected one of ('saas', 'desktop').\"}\n");
  EXPECT_EQ(bad.out, "");
}

TEST_F(KavContexts, ShowUnderDesktopProfile) {
  auto r = kav({"context-show"}, {{"DEPLOY_PROFILE", "desktop"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Active context: local\n"), std::string::npos);
  EXPECT_NE(r.out.find("Local install: desktop app (DEPLOY_PROFILE env var)\n"), std::string::npos);
  // The desktop profile puts core on 8848, 1000 above the 7848 that the saas profile falls back to
  // in CreateUseListShow.
  EXPECT_NE(r.out.find("  core: http://localhost:8848\n"), std::string::npos);
}

TEST_F(KavContexts, CreateUseListShow) {
  auto c = kav({"context-create", "--name=stage", "--planning-url=http://p:1", "--environment", "Stage"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out,
            "Context 'stage' saved (environment=Stage, product_mode=(none)). Run 'kav context-use stage' to switch to "
            "it.\n");
  EXPECT_EQ(kav({"context-use", "stage"}).out, "Switched to context 'stage'.\n");
  auto list = kav({"context-list"});
  // Just the planning URL was given, hence 1 of 12 services. The star marks the context chosen by
  // context-use.
  EXPECT_EQ(list.out,
            "Contexts:\n    local  (built-in)\n    saas  (built-in)\n  * stage  [1/12 services configured]  "
            "(environment=Stage)\n");
  // stage is already the saved choice, so the suffix shows that the variable is reported as the
  // source when both name the same context.
  auto show = kav({"context-show"}, {{"KAV_CONTEXT", "stage"}});
  EXPECT_NE(show.out.find("Active context: stage (from KAV_CONTEXT env var)\n"), std::string::npos);
  EXPECT_NE(show.out.find("Tags: environment=Stage  product_mode=(none)\n"), std::string::npos);
  EXPECT_NE(show.out.find("  planning: http://p:1\n"), std::string::npos);
  EXPECT_NE(show.out.find("  core: http://localhost:7848  (not configured -- falling back to local)\n"),
            std::string::npos);
}

TEST_F(KavContexts, Refusals) {
  auto empty = kav({"context-use"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.err, "Error: context name is required (one of: local, saas)\n");
  auto unknown = kav({"context-use", "zzz"});
  EXPECT_EQ(unknown.err, "Error: unknown context: 'zzz' (must be one of: local, saas)\n");
  auto bad = kav({"context-create", "--name", "../x", "--core-url", "http://a"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Error: invalid context name '../x': must not contain a path separator\n");
  // A blank name passes the parser and is refused by the command itself, whereas leaving out
  // --name is a usage error with code 2.
  EXPECT_EQ(kav({"context-create", "--name", " "}).err, "Error: --name is required\n");
  EXPECT_EQ(kav({"context-create"}).code, 2);
  // None of the refused calls may leave a context file, so the listing below still has local as
  // the active one.
  EXPECT_FALSE(fs::exists(tmp / "db/context.json"));
  EXPECT_EQ(kav({"context-list"}).out,
            "Contexts:\n  * local  (built-in)\n    saas  (built-in)\n  (no custom contexts -- create one with 'kav "
            "context-create')\n");
}

}  // namespace
}  // namespace kav::test
