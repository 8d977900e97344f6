/*
 * Exercises the update client from start to finish against repositories that a test helper signs
 * and serves, from trusting the first root to checking a downloaded file. A test describes the
 * repository as a Plan, builds it, makes a client for its URL and then calls Init, Update and,
 * where a file matters, Download, in that order, because each step rests on what the one before it
 * trusted. Some tests build the same Repository again under a living client, so that its trusted
 * versions and keys meet changed metadata. Where tuf-js reads the same repository, its verdict is
 * compared with the client's.
 */
#include "platform/tuf.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/quote.h"
#include "platform/tracing.h"
#include "platform/tuf_testing.h"

namespace ostrel::platform::tuf {
namespace {

using testing::AgentFile;
using ::testing::HasSubstr;
using testing::Plan;
using testing::Repository;

// Keeps what a download handed over in two strings, because an empty content alone cannot tell a
// refused file from one that was written and then deleted. Delete clears content and leaves
// received as it is, so a test that finds received empty knows that no byte came through.
class MemoryDestination : public Destination {
 public:
  // Appends, so the file comes out whole whether it arrives in one call or several. It reports
  // success for any input, so a failed Download in these tests comes from the client and not from
  // its destination.
  Result<> Write(std::string_view bytes) override {
    content += bytes;
    received += bytes;
    return {};
  }
  void Delete() override {
    content.clear();
    deleted = true;
  }
  std::string content;
  std::string received;  // every byte ever given to Write, Delete or not
  bool deleted = false;
};

// Uses the real clock, so the expiry dates of the metadata are judged against the time of the test
// run. On failure it records the error without ending the test and returns null, which is why
// callers assert the pointer before using it.
std::unique_ptr<Client> NewClient(const std::string& url) {
  auto client = Client::Make(CreateHTTPClient({}), url, RealClock());
  EXPECT_TRUE(client) << client.error().message;
  return client ? std::move(*client) : nullptr;
}

// 25 bytes long, a length the metadata signs. The tests with altered bytes derive their variants
// from this text, and its newlines are why it has to be escaped when placed in JSON.
const std::string kContent = "#!/bin/sh\necho new build\n";

// Sets the plan's files and leaves its other settings as they came, so a test can adjust versions,
// keys or roots afterwards without losing the target. The name given here is the one the tests
// later ask Download for.
Plan WithOneFile(Plan plan = {}) {
  plan.files = "[" + AgentFile("ostrel-agent-2.0.4", kContent, "linux", "amd64", "2.0.4") + "]";
  return plan;
}

// The same repository read by this client and by tuf-js: both accept it or both refuse it, and
// this client's error names what is wrong.
TEST(TufClientTest, AgreesWithAnIndependentClientOnEveryRepository) {
  struct Case {
    std::string name;
    // Called once for its case inside the loop, so the changes a case makes to its plan cannot
    // leak into another.
    std::function<Plan()> plan;
    std::vector<std::string> keys;  // configured root keys
    std::string wantError;          // empty: accepted
    // No case sets this, so tuf-js starts from root version 1 throughout. Starting there makes it
    // walk through the same rotations as a client that was configured with the first key.
    std::string tufjsRoot = "1.root.json";
  };
  const Case cases[] = {
      {"valid, consistent snapshots", [] { return WithOneFile(); }, {"root"}, ""},
      {"valid, plain file names",
       [] {
         Plan p = WithOneFile();
         // Without version prefixes the metadata is read as snapshot.json and targets.json instead
         // of 1.snapshot.json and 1.targets.json, which is also why the expected errors below name
         // the files in two ways.
         p.consistent = false;
         return p;
       },
       {"root"},
       ""},
      {"every role on ECDSA keys",
       [] {
         Plan p = WithOneFile();
         p.keys = R"({"root":"ecdsa","ts":"ecdsa","snap":"ecdsa","targ":"ecdsa"})";
         return p;
       },
       {"root"},
       ""},
      {"root keys rotated twice, first key configured",
       [] {
         Plan p = WithOneFile();
         p.keys = R"({"old":"ed25519","new":"ecdsa","ts":"ecdsa","snap":"rsa","targ":"ed25519"})";
         // With the old key configured, root.json holds version 3, which that key did not sign, so
         // Init falls back to 1.root.json. Update then accepts version 2 because both old and new
         // signed it, and version 3 because new, trusted since version 2, signed it. The doubled
         // braces come out of fmt::format as single ones.
         p.roots = "[" +
                   fmt::format(R"({{"version":1,"roles":{},"signers":["old"]}},)",
                               Plan::StandardRoles("old")) +
                   fmt::format(R"({{"version":2,"roles":{},"signers":["old","new"]}},)",
                               Plan::StandardRoles("new")) +
                   fmt::format(R"({{"version":3,"roles":{},"signers":["new"]}})",
                               Plan::StandardRoles("new")) +
                   "]";
         return p;
       },
       {"old"},
       ""},
      {"rotated root not signed by the old root key",
       [] {
         Plan p = WithOneFile();
         p.keys = R"({"old":"ed25519","new":"ed25519","ts":"ecdsa","snap":"rsa","targ":"ed25519"})";
         // Version 2 carries a signature by the new key alone. Init still succeeds through
         // 1.root.json, and the failure comes in Update, when the old key, the one trusted at that
         // point, is found to have signed nothing.
         p.roots = "[" +
                   fmt::format(R"({{"version":1,"roles":{},"signers":["old"]}},)",
                               Plan::StandardRoles("old")) +
                   fmt::format(R"({{"version":2,"roles":{},"signers":["new"]}})",
                               Plan::StandardRoles("new")) +
                   "]";
         return p;
       },
       {"old"},
       "2.root.json: signed by 0 of the trusted root keys, 1 needed"},
      {"root version rolled back in a rotation",
       [] {
         Plan p = WithOneFile();
         // The second entry is published under the name of version 2 while its signed content says
         // version 1. Its signature is valid, so the version check is what has to refuse it.
         p.roots = "[" +
                   fmt::format(R"({{"version":1,"roles":{},"signers":["root"]}},)",
                               Plan::StandardRoles("root")) +
                   fmt::format(R"({{"version":1,"file_version":2,"roles":{},"signers":["root"]}})",
                               Plan::StandardRoles("root")) +
                   "]";
         return p;
       },
       {"root"},
       "2.root.json: version 1, want 2"},
      {"two root keys, threshold two, one signature",
       [] {
         Plan p = WithOneFile();
         p.keys = R"({"a":"ed25519","b":"ed25519","ts":"ecdsa","snap":"rsa","targ":"ed25519"})";
         // The role lists both keys with threshold 2 but only one signs, so tuf-js refuses the
         // root by the root's own rule. This client stops even earlier, as the two configured keys
         // make its threshold 2 as well.
         p.roots = fmt::format(R"([{{"version":1,"roles":{},"signers":["a"]}}])",
                               Plan::StandardRoles(R"("a","b")", 2));
         return p;
       },
       {"a", "b"},
       "root.json: signed by 1 of the configured root keys, 2 needed"},
      {"expired root",
       [] {
         Plan p = WithOneFile();
         p.roots = fmt::format(R"([{{"version":1,"expires":-60,"roles":{},"signers":["root"]}}])",
                               Plan::StandardRoles("root"));
         return p;
       },
       {"root"},
       "root.json: expired at "},
      {"expired timestamp",
       [] {
         Plan p = WithOneFile();
         // The role text is the inside of a JSON object without its braces, so a member is added
         // with a leading comma. The negative number puts the expiry in the past. The expected
         // error stops before the date, which changes from run to run.
         p.timestamp += R"(,"expires":-60)";
         return p;
       },
       {"root"},
       "timestamp.json: expired at "},
      {"expired snapshot",
       [] {
         Plan p = WithOneFile();
         p.snapshot += R"(,"expires":-60)";
         return p;
       },
       {"root"},
       "1.snapshot.json: expired at "},
      {"expired targets",
       [] {
         Plan p = WithOneFile();
         p.targets += R"(,"expires":-60)";
         return p;
       },
       {"root"},
       "1.targets.json: expired at "},
      {"timestamp signed by the wrong key",
       [] {
         Plan p = WithOneFile();
         // The signature is genuine but made by a key of another role, so this shows that a key
         // counts for the roles that list it and not for the whole repository.
         p.timestamp = R"("version":1,"signers":["targ"])";
         return p;
       },
       {"root"},
       "timestamp.json: signed by 0 of the timestamp keys, 1 needed"},
      {"targets signed by the wrong key",
       [] {
         Plan p = WithOneFile();
         p.targets = R"("version":1,"signers":["snap"])";
         return p;
       },
       {"root"},
       "1.targets.json: signed by 0 of the targets keys, 1 needed"},
      {"snapshot older than the timestamp says",
       [] {
         Plan p = WithOneFile();
         // Plain names are needed here: with version prefixes the client would ask for
         // 2.snapshot.json, while under snapshot.json it gets version 1 and can compare it with
         // the 2 that the timestamp lists.
         p.consistent = false;
         p.snapshot = R"("version":1,"signers":["snap"])";
         p.timestamp = R"("version":3,"signers":["ts"],"snapshot_version":2)";
         return p;
       },
       {"root"},
       "snapshot.json: version 1, want 2 as timestamp.json lists"},
      {"targets older than the snapshot says",
       [] {
         Plan p = WithOneFile();
         p.consistent = false;
         p.targets = R"("version":1,"signers":["targ"])";
         p.snapshot = R"("version":1,"signers":["snap"],"targets_version":2)";
         return p;
       },
       {"root"},
       "targets.json: version 1, want 2 as snapshot.json lists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    repo.Build(c.plan());
    std::vector<RootKey> keys;
    for (const auto& name : c.keys) keys.push_back(repo.Key(name));

    auto client = NewClient(repo.url());
    ASSERT_TRUE(client);
    // Starts as a failure because one of the two branches below replaces it. Errors of Init and of
    // Update end up in the same variable, so wantError can name a fault found at either stage.
    Result<std::vector<Target>> targets = Fail("not initialized");
    // The threshold equals the number of configured keys, so all of them must have signed: one for
    // most cases, two for the case with keys a and b.
    if (auto init = client->Init(keys, static_cast<int>(keys.size())); init) {
      targets = client->Update();
    } else {
      targets = std::unexpected(init.error());
    }
    testing::Verdict tufjs = repo.ReadWithTufJs(c.tufjsRoot);
    if (c.wantError.empty()) {
      ASSERT_TRUE(targets) << targets.error().message;
      ASSERT_EQ(targets->size(), 1u);
      EXPECT_EQ((*targets)[0].name, "ostrel-agent-2.0.4");
      EXPECT_EQ((*targets)[0].length, kContent.size());
      // The members come back in key order, without spaces, although the plan gives the operating
      // system first: canonical JSON sorts them as arch, os, version.
      EXPECT_EQ((*targets)[0].custom, R"({"arch":"amd64","os":"linux","version":"2.0.4"})");
      MemoryDestination dest;
      auto got = client->Download("ostrel-agent-2.0.4", dest);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(dest.content, kContent);
      EXPECT_TRUE(tufjs.ok) << tufjs.error;
    } else {
      ASSERT_FALSE(targets);
      EXPECT_THAT(targets.error().message, HasSubstr(c.wantError));
      EXPECT_FALSE(tufjs.ok) << tufjs.output;
    }
  }
}

// Both clients download a target only to find it is not the file the metadata signed: this
// client hands the bytes back through Delete.
TEST(TufClientTest, RefusesATargetWhoseBytesDoNotMatch) {
  struct Case {
    std::string name;
    std::string served;
    std::string wantError;
    bool wantDeleted;  // false: the transfer itself failed
  };
  // Index 3 is the b of /bin, so the served file begins with #!/Xin/sh. The length stays 25 and
  // the length check passes, which leaves the hash to find the change.
  std::string sameLength = kContent;
  sameLength[3] = 'X';
  // The longer file has 34 bytes where 25 were signed, so the transfer is cut off by its size
  // bound and there is no complete file to reject through Delete. The shorter one arrives in full
  // with 5 bytes, fails the length check and is reported through Delete.
  const Case cases[] = {
      {"same length, other bytes", sameLength, "ostrel-agent-2.0.4: sha256 hash does not match",
       true},
      {"longer", kContent + "rm -rf /\n", "response body larger than", false},
      {"shorter", kContent.substr(0, 5), "ostrel-agent-2.0.4: length 5, want", true},
  };
  for (bool consistent : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (consistent ? ", consistent" : ", plain"));
      Plan plan;
      plan.consistent = consistent;
      // The metadata is signed over content while the server hands out served. The placeholders
      // stand without quotes because JSONString supplies them along with the escapes.
      plan.files = fmt::format(
          R"([{{"name":"ostrel-agent-2.0.4","content":{},"served":{},"custom":{{"version":"2.0.4"}}}}])",
          testing::JSONString(kContent), testing::JSONString(c.served));
      Repository repo;
      repo.Build(plan);
      auto client = NewClient(repo.url());
      ASSERT_TRUE(client);
      ASSERT_TRUE(client->Init({repo.Key("root")}, 1));
      ASSERT_TRUE(client->Update());
      MemoryDestination dest;
      auto got = client->Download("ostrel-agent-2.0.4", dest);
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message, HasSubstr(c.wantError));
      EXPECT_EQ(dest.content, "");
      // Bytes that failed verification never reach the destination, not even for a moment.
      EXPECT_EQ(dest.received, "");
      EXPECT_EQ(dest.deleted, c.wantDeleted);
      // Naming a target makes tuf-js download it too. Reading the metadata alone would succeed
      // here, since only the file's bytes are wrong.
      EXPECT_FALSE(repo.ReadWithTufJs("1.root.json", "ostrel-agent-2.0.4").ok);
    }
  }
}

// Target names and digests become the path of the download's URL: one that would leave the
// targets directory, once a server or proxy resolves its dot segments, is refused before any
// request is made.
TEST(TufClientTest, RefusesTargetsThatWouldLeaveTheTargetsDirectory) {
  struct Case {
    std::string name;
    std::string hashes;  // listed in place of the real ones; empty: the real ones
    std::string wantError;
  };
  const Case cases[] = {
      {"../evil", "", "target \"../evil\": not a safe path"},
      {"/evil", "", "target \"/evil\": not a safe path"},
      {"a//evil", "", "target \"a//evil\": not a safe path"},
      {"a/./evil", "", "target \"a/./evil\": not a safe path"},
      {"a/..", "", "target \"a/..\": not a safe path"},
      {"good", R"({"sha256":"../../x"})", "target \"good\": sha256 hash is not hexadecimal"},
  };
  // All cases go into one repository as one JSON array: the first entry is preceded by the opening
  // bracket, later ones by a comma. Update has to accept this metadata as a whole, because the
  // names and hashes are judged when a target is downloaded.
  std::string files;
  for (const Case& c : cases) {
    files += files.empty() ? "[" : ",";
    files += fmt::format(R"({{"name":{},"content":"x"{}}})", testing::JSONString(c.name),
                         c.hashes.empty() ? "" : R"(,"hashes":)" + c.hashes);
  }
  Plan plan;
  plan.files = files + "]";
  Repository repo;
  repo.Build(plan);
  auto client = NewClient(repo.url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Init({repo.Key("root")}, 1));
  ASSERT_TRUE(client->Update());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Init, Update and earlier cases have left requests in the log. Emptying it here makes the
    // later check speak for this Download alone.
    repo.ClearRequests();
    MemoryDestination dest;
    auto got = client->Download(c.name, dest);
    // The error may be read only when the result holds one, so a success is turned into the word
    // accepted, which matches no expected error and makes the comparison fail with a clear
    // message.
    EXPECT_EQ(got ? std::string("accepted") : got.error().message, c.wantError);
    EXPECT_THAT(repo.Requests(), ::testing::IsEmpty());
    EXPECT_EQ(dest.received, "");
  }
}

// Within one client's life the repository's versions only go forward: metadata replaced by an
// older signed version is refused, and an unchanged repository is read again without error.
TEST(TufClientTest, RefusesOlderMetadataThanItTrusts) {
  Repository repo;
  Plan newer = WithOneFile();
  newer.targets = R"("version":2,"signers":["targ"])";
  newer.snapshot = R"("version":2,"signers":["snap"])";
  newer.timestamp = R"("version":2,"signers":["ts"])";
  repo.Build(newer);
  auto client = NewClient(repo.url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Init({repo.Key("root")}, 1));
  ASSERT_TRUE(client->Update());

  repo.ClearRequests();
  auto again = client->Update();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->size(), 1u);
  // The client trusts root version 1, so it asks for version 2 and finds none. The timestamp is
  // still version 2, the trusted one, so snapshot and targets are not fetched again and the target
  // returned comes from memory.
  EXPECT_THAT(repo.Requests(), ::testing::ElementsAre("/2.root.json", "/timestamp.json"));

  struct Case {
    std::string name;
    std::string snapshot, timestamp;
    std::string wantError;
  };
  // Both cases run against the same client, so a refused update must leave the trusted versions at
  // 2 for the next case. In the second, timestamp version 3 is itself newer than the trusted one,
  // but it lists snapshot 1 where 2 is trusted, and so the timestamp is refused before the
  // snapshot is read.
  const Case cases[] = {
      {"older timestamp", R"("version":2,"signers":["snap"])", R"("version":1,"signers":["ts"])",
       "timestamp.json: version 1 is older than the trusted version 2"},
      {"newer timestamp listing an older snapshot", R"("version":1,"signers":["snap"])",
       R"("version":3,"signers":["ts"])",
       "timestamp.json: snapshot version 1 is older than the trusted version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan older = WithOneFile();
    older.snapshot = c.snapshot;
    older.timestamp = c.timestamp;
    repo.Build(older);
    auto got = client->Update();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.wantError);
  }
}

// The versions and files trusted from an earlier update stop counting once a root changes the
// keys of their role, even when a later root of the same update changes them back: the old keys
// may have signed versions far ahead, or files the new keys never would.
TEST(TufClientTest, MetadataOfReplacedKeysIsNoLongerTrusted) {
  struct Case {
    std::string name;
    // Timestamp and targets keys of root versions 2 and up (version 1: "ts" and "targ").
    std::vector<std::pair<std::string, std::string>> roots;
    std::string timestamp, snapshot, targets;  // the repository after the rotation
    std::string wantError;                     // empty: accepted
  };
  // The first update trusts timestamp 5, snapshot 5 and targets 1. In the first case the snapshot
  // also falls back to 1 although its key stays the same, so a change of the timestamp keys has to
  // drop the trusted snapshot version too. In the last two cases targets stays at version 1, so a
  // client that kept the old copy would take it for unchanged and miss who signed it.
  const Case cases[] = {
      {"timestamp keys changed and changed back",
       {{"ts2", "targ"}, {"ts", "targ"}},
       R"("version":1,"signers":["ts"])",
       R"("version":1,"signers":["snap"])",
       R"("version":1,"signers":["targ"])",
       ""},
      {"no key changed",
       {{"ts", "targ"}},
       R"("version":1,"signers":["ts"])",
       R"("version":1,"signers":["snap"])",
       R"("version":1,"signers":["targ"])",
       "timestamp.json: version 1 is older than the trusted version 5"},
      {"targets keys changed, targets still signed by the old key",
       {{"ts", "targ2"}},
       R"("version":6,"signers":["ts"])",
       R"("version":6,"signers":["snap"])",
       R"("version":1,"signers":["targ"])",
       "1.targets.json: signed by 0 of the targets keys, 1 needed"},
      {"targets keys changed, the same version signed by the new key",
       {{"ts", "targ2"}},
       R"("version":6,"signers":["ts"])",
       R"("version":6,"signers":["snap"])",
       R"("version":1,"signers":["targ2"])",
       ""},
  };
  auto roles = [](const std::string& ts, const std::string& targ) {
    return fmt::format(R"({{"root":{{"keys":["root"]}},"timestamp":{{"keys":["{}"]}},)"
                       R"("snapshot":{{"keys":["snap"]}},"targets":{{"keys":["{}"]}}}})",
                       ts, targ);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = WithOneFile();
    plan.keys = R"({"root":"ed25519","ts":"ecdsa","ts2":"ecdsa","snap":"rsa","targ":"ed25519",)"
                R"("targ2":"ed25519"})";
    plan.roots =
        fmt::format(R"([{{"version":1,"roles":{},"signers":["root"]}}])", roles("ts", "targ"));
    plan.timestamp = R"("version":5,"signers":["ts"])";
    plan.snapshot = R"("version":5,"signers":["snap"])";
    Repository repo;
    repo.Build(plan);
    auto client = NewClient(repo.url());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Init({repo.Key("root")}, 1));
    auto first = client->Update();
    ASSERT_TRUE(first) << first.error().message;

    // Version 1 is listed again as it was, and the loop adds the rotated roots from version 2 up:
    // two roots in the first case give versions 2 and 3. The name root must still mean the same
    // key after the rebuild, because the client checks 2.root.json against the key it already
    // trusts.
    std::string roots =
        fmt::format(R"([{{"version":1,"roles":{},"signers":["root"]}})", roles("ts", "targ"));
    int version = 2;
    for (const auto& [ts, targ] : c.roots) {
      roots += fmt::format(R"(,{{"version":{},"roles":{},"signers":["root"]}})", version++,
                           roles(ts, targ));
    }
    plan.roots = roots + "]";
    plan.timestamp = c.timestamp;
    plan.snapshot = c.snapshot;
    plan.targets = c.targets;
    repo.Build(plan);
    auto got = client->Update();
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->size(), 1u);
    } else {
      EXPECT_EQ(got ? std::string("accepted") : got.error().message, c.wantError);
    }
  }
}

TEST(TufClientTest, RootKeysConfiguredAreAllRequired) {
  // The repository's root role asks for one signature of two keys, the configuration trusts
  // only what both signed: tuf-js, which trusts the root file itself, accepts it.
  Plan plan = WithOneFile();
  plan.keys = R"({"a":"ed25519","b":"ecdsa","ts":"ecdsa","snap":"rsa","targ":"ed25519",)"
              R"("a_upper":{"same_as":"a","form":"upper"},"a_pem":{"same_as":"a","form":"pem"}})";
  plan.roots = fmt::format(R"([{{"version":1,"roles":{},"signers":["a"]}}])",
                           Plan::StandardRoles(R"("a","b")", 1));
  Repository repo;
  repo.Build(plan);
  EXPECT_TRUE(repo.ReadWithTufJs("1.root.json").ok);

  struct Case {
    std::vector<std::string> keys;
    std::string wantError;
  };
  const Case cases[] = {
      {{"a"}, ""},
      {{"a", "b"}, "root.json: signed by 1 of the configured root keys, 2 needed"},
      {{"b"}, "root.json: signed by 0 of the configured root keys, 1 needed"},
      {{"ts"}, "root.json: signed by 0 of the configured root keys, 1 needed"},
      // One key listed twice is one key, however it is written.
      {{"a", "a"}, "root.json: signed by 1 of the configured root keys, 2 needed"},
      {{"a", "a_upper"}, "root.json: signed by 1 of the configured root keys, 2 needed"},
      {{"a", "a_pem"}, "root.json: signed by 1 of the configured root keys, 2 needed"},
  };
  // Each case gets its own client, because a client keeps the root it has trusted. The repository
  // is built once and stays the same, so the outcome depends on the configured keys alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    std::vector<RootKey> keys;
    for (const auto& name : c.keys) keys.push_back(repo.Key(name));
    auto client = NewClient(repo.url());
    ASSERT_TRUE(client);
    auto got = client->Init(keys, static_cast<int>(keys.size()));
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      EXPECT_EQ(got ? std::string("accepted") : got.error().message, c.wantError);
    }
  }
}

// A threshold counts keys, not key IDs: one key written two ways in the root metadata has two
// key IDs, and signing once under each must not pass for two signers.
TEST(TufClientTest, OneKeyWrittenTwoWaysIsOneSigner) {
  struct Case {
    std::string name;
    std::string tsKeys, targKeys;  // the roles' keys, each role with threshold 2
    std::string wantError;         // empty: accepted
  };
  const Case cases[] = {
      {"targets key in upper-case hexadecimal", R"("ts","ts2")", R"("targ","targ_upper")",
       "1.targets.json: signed by 1 of the targets keys, 2 needed"},
      {"targets key as PEM", R"("ts","ts2")", R"("targ","targ_pem")",
       "1.targets.json: signed by 1 of the targets keys, 2 needed"},
      {"timestamp key under a key type alias", R"("ts","ts_alias")", R"("targ","targ2")",
       "timestamp.json: signed by 1 of the timestamp keys, 2 needed"},
      {"two keys", R"("ts","ts2")", R"("targ","targ2")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = WithOneFile();
    plan.keys =
        R"({"root":"ed25519","ts":"ecdsa","ts2":"ecdsa","snap":"rsa","targ":"ed25519",)"
        R"("targ2":"ed25519","targ_upper":{"same_as":"targ","form":"upper"},)"
        R"("targ_pem":{"same_as":"targ","form":"pem"},"ts_alias":{"same_as":"ts","form":"alias"}})";
    plan.roots =
        fmt::format(R"([{{"version":1,"signers":["root"],"roles":{{"root":{{"keys":["root"]}},)"
                    R"("timestamp":{{"keys":[{}],"threshold":2}},"snapshot":{{"keys":["snap"]}},)"
                    R"("targets":{{"keys":[{}],"threshold":2}}}}}}])",
                    c.tsKeys, c.targKeys);
    // Every key name of the role signs, so each listed key ID has a signature of its own. A count
    // of 1 can then only come from recognizing both as the same key, not from a signature left
    // out. The case with two distinct keys shows that the same setup does reach 2.
    plan.timestamp = fmt::format(R"("version":1,"signers":[{}])", c.tsKeys);
    plan.targets = fmt::format(R"("version":1,"signers":[{}])", c.targKeys);
    Repository repo;
    repo.Build(plan);
    auto client = NewClient(repo.url());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Init({repo.Key("root")}, 1));
    auto got = client->Update();
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->size(), 1u);
    } else {
      EXPECT_EQ(got ? std::string("accepted") : got.error().message, c.wantError);
    }
  }
}

// The new key signed version 2, which root.json holds, so Init can trust that file at once. The
// request log proves it: root.json comes first and 1.root.json is not asked for, although it
// exists.
TEST(TufClientTest, ConfiguredKeyOfTheNewestRootIsTrustedDirectly) {
  Plan plan = WithOneFile();
  plan.keys = R"({"old":"ed25519","new":"ed25519","ts":"ecdsa","snap":"rsa","targ":"ed25519"})";
  plan.roots =
      "[" +
      fmt::format(R"({{"version":1,"roles":{},"signers":["old"]}},)", Plan::StandardRoles("old")) +
      fmt::format(R"({{"version":2,"roles":{},"signers":["old","new"]}})",
                  Plan::StandardRoles("new")) +
      "]";
  Repository repo;
  repo.Build(plan);
  auto client = NewClient(repo.url());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Init({repo.Key("new")}, 1));
  auto targets = client->Update();
  ASSERT_TRUE(targets) << targets.error().message;
  EXPECT_EQ(targets->size(), 1u);
  EXPECT_EQ(repo.Requests().front(), "/root.json");
  EXPECT_THAT(repo.Requests(), ::testing::Not(::testing::Contains("/1.root.json")));
}

TEST(TufClientTest, RefusesAnEndpointThatIsNotHTTP) {
  // The elements are string literals, so each is converted to a std::string that the loop variable
  // owns. The list covers an empty endpoint, other schemes and a host with no scheme.
  for (const std::string endpoint : {"", "ftp://x", "127.0.0.1:80", "file:///tmp"}) {
    SCOPED_TRACE(endpoint);
    auto client = Client::Make(CreateHTTPClient({}), endpoint, RealClock());
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, "invalid update repository URL " + Quote(endpoint));
  }
}

// Repositories behind basic authentication carry the password in the endpoint; it must not
// reach the logs through an error.
TEST(TufClientTest, ErrorsDoNotShowThePasswordOfTheEndpoint) {
  Repository repo;  // nothing published: every file is missing
  const std::string hostPort = repo.url().substr(std::string_view("http://").size());
  auto client = NewClient("http://updates:s3cret@" + hostPort);
  ASSERT_TRUE(client);
  auto got =
      client->Init({{.keytype = "ed25519", .keyval = {{"public", std::string(64, 'a')}}}}, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Get \"http://updates:***@" + hostPort + "/root.json\": 404 Not Found");
}

// The repository is read with plain requests: with tracing on and every span sampled, no span
// is made for them and no trace context goes out.
TEST(TufClientTest, RequestsCarryNoTraceContext) {
  auto exporter = std::make_shared<tracing::InMemoryExporter>();
  // The provider is set for the whole process, so it is taken away again before the results are
  // checked, and later tests do not record into this exporter.
  tracing::SetProvider(tracing::NewSimpleProvider(tracing::AlwaysOnSampler(), exporter));
  Repository repo;  // nothing published: the first request is answered 404
  auto client = NewClient(repo.url());
  ASSERT_TRUE(client);
  EXPECT_FALSE(
      client->Init({{.keytype = "ed25519", .keyval = {{"public", std::string(64, 'a')}}}}, 1));
  tracing::SetProvider(nullptr);
  // Shows that a request really went out. Without it, the zero count and the empty span list would
  // also hold for a client that sent nothing.
  EXPECT_THAT(repo.Requests(), ::testing::Contains("/root.json"));
  EXPECT_EQ(repo.WithTraceContext(), 0);
  EXPECT_THAT(exporter->Spans(), ::testing::IsEmpty());
}

TEST(TufClientTest, RefusesAKeyItCannotUse) {
  auto client = Client::Make(CreateHTTPClient({}), "http://127.0.0.1:1", RealClock());
  ASSERT_TRUE(client);
  // Four hexadecimal digits make 2 bytes, not 32. The error speaks of the key and not of a failed
  // connection to the endpoint, so the keys are checked before any request is made.
  auto got = (*client)->Init({{.keytype = "ed25519", .keyval = {{"public", "abcd"}}}}, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "bad ed25519 public key: want 32 bytes");
}

TEST(ParseExpiryTest, TakesOnlyTheMetadataDateForm) {
  auto t = ParseExpiry("2030-01-02T03:04:05Z");
  ASSERT_TRUE(t);
  // Counted in UTC: 2030 begins at 1893456000, one day adds 86400, and 03:04:05 adds 11045, which
  // gives 1893553445. A parser that used the local time zone would miss this wherever that zone is
  // not UTC.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1893553445);
  // In order: fractional seconds, a space for the T, a numeric offset for the Z, a day February
  // lacks, hour 24, a month of one digit and an empty text. The fourth and fifth have the right
  // shape, so the ranges of the fields must be checked as well as the layout.
  for (const std::string bad :
       {"2030-01-02T03:04:05.000Z", "2030-01-02 03:04:05Z", "2030-01-02T03:04:05+00:00",
        "2030-02-30T00:00:00Z", "2030-01-02T24:00:00Z", "2030-1-02T03:04:05Z", ""}) {
    SCOPED_TRACE(bad);
    auto got = ParseExpiry(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "bad date " + Quote(bad));
  }
}

}  // namespace
}  // namespace ostrel::platform::tuf
