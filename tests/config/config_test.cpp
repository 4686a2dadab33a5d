/*
 * Checks the configuration layer from text to process state. ParseConfigs turns a YAML document
 * into a Configs value, or into an error whose message names where the fault is. ConfigFilePath
 * picks which file to read, and ReadConfigFile returns its bytes or an error naming the step that
 * failed. Init and load put the result into the process-wide `configs`, or end the process on
 * failure. Keys match exactly and in lower case, and unknown keys and null values leave fields at
 * their zero value. The file tests each get a fresh temporary directory from the InTempDir
 * fixture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/testing/temp_dir.hpp"
#include "velmorad/config/config.hpp"

namespace velmorad {
namespace {

// The document mixes unquoted, single-quoted and double-quoted scalars, hex and leading-zero
// numbers and a YAML 1.1 boolean word, so each field is checked against the kind of scalar it is
// given.
TEST(ParseConfigs, FullDocumentFillsEveryField) {
    auto c = ParseConfigs(R"(
device:
  vid: 0483
  pid: "5740"
  manufacturer: 'Acme Chips'
  heartbeat: 5000
  timeout: 0x10
service:
  http_port: 08443
  http_cert: certs/cert.pem
  http_key: certs/key.pem
  service_name: tpcm
  static_dir: /srv/static/
  dryrun: yes
env:
  name: prod
  desc: d
  description: the description
database:
  db_file: logs.db
  db_sync_batch_size: -3
)");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Device.VID, "0483");  // an unquoted number keeps its leading zero as text
    EXPECT_EQ(c->Device.PID, "5740");
    EXPECT_EQ(c->Device.Manufacturer, "Acme Chips");
    EXPECT_EQ(c->Device.HeartBeatInterval, 5000);
    // 0x10 is read as hexadecimal, 1×16 + 0 = 16, because timeout is an integer field; the same
    // scalar in a text field would stay "0x10".
    EXPECT_EQ(c->Device.Timeout, 16);
    // "08443" stays text: a text field never reinterprets a number, so the leading zero survives,
    // although 089 is rejected when it goes to an integer field.
    EXPECT_EQ(c->Service.HttpPort, "08443");
    EXPECT_EQ(c->Service.TlsCert, "certs/cert.pem");
    EXPECT_EQ(c->Service.TlsKey, "certs/key.pem");
    EXPECT_EQ(c->Service.ServiceName, "tpcm");
    EXPECT_EQ(c->Service.StaticDir, "/srv/static/");
    EXPECT_TRUE(c->Service.Dryrun);
    EXPECT_EQ(c->Env.Name, "prod");
    EXPECT_EQ(c->Env.Desc, "d");
    EXPECT_EQ(c->Env.Description, "the description");
    EXPECT_EQ(c->Database.DBFile, "logs.db");
    // -3 passes through unchanged; the shown failures for this field come from text that is not an
    // integer, never from its sign.
    EXPECT_EQ(c->Database.DBSyncBatchSize, -3);
}

void expectAllZero(const Configs& c) {
    EXPECT_EQ(c.Device.VID, "");
    EXPECT_EQ(c.Device.PID, "");
    EXPECT_EQ(c.Device.Manufacturer, "");
    EXPECT_EQ(c.Device.HeartBeatInterval, 0);
    EXPECT_EQ(c.Device.Timeout, 0);
    EXPECT_EQ(c.Service.HttpPort, "");
    EXPECT_EQ(c.Service.TlsCert, "");
    EXPECT_EQ(c.Service.TlsKey, "");
    EXPECT_EQ(c.Service.StaticDir, "");
    EXPECT_FALSE(c.Service.Dryrun);
    EXPECT_EQ(c.Env.Name, "");
    EXPECT_EQ(c.Database.DBFile, "");
    EXPECT_EQ(c.Database.DBSyncBatchSize, 0);
}

TEST(ParseConfigs, DocumentsThatSetNothing) {
    // Each document must parse but set no field: empty or comment-only input, a bare document
    // marker, a null root, unknown keys, keys that differ only in case, sections left empty or
    // null, and null values under known keys.
    const char* docs[] = {
        "",
        "\n\n",
        "# only a comment\n",
        "---\n",
        "~\n",
        "unknown: 1\nother: {a: b}\nlist: [1, 2]\n",
        "device:\n  VID: \"0483\"\n  Heartbeat: 5\n  vendor: x\n",  // keys match exactly, lower case
        "device:\nservice: ~\nenv: null\ndatabase:\n",
        "device:\n  vid: ~\n  heartbeat: null\n  timeout:\nservice:\n  dryrun: ~\n  http_port:\n",
        "Device:\n  vid: \"0483\"\n",
        "? [a, b]\n: 1\ndevice:\n  ? {x: 1}\n  : 2\n",  // keys that are not text are ignored too
    };
    for (const char* doc : docs) {
        SCOPED_TRACE(doc);
        auto c = ParseConfigs(doc);
        ASSERT_TRUE(c) << c.error().message();
        expectAllZero(*c);
    }
}

// Each value goes under device.vid, a text field, so the expected string is what the scalar itself
// yields: quotes are stripped, \t inside double quotes becomes a tab, and the !!int tag is dropped
// while its text stays.
TEST(ParseConfigs, TextFieldsTakeTheScalarAsWritten) {
    struct Case {
        const char* value;
        const char* want;
    } cases[] = {
        {"0483", "0483"},     {"'0483'", "0483"}, {"\"0483\"", "0483"}, {"0x1F", "0x1F"},
        {"true", "true"},     {"1.50", "1.50"},   {"1e3", "1e3"},       {"ABCD", "ABCD"},
        {"\"\"", ""},         {"'~'", "~"},       {"\"null\"", "null"}, {"a b  c", "a b  c"},
        {"\"tab\\tx\"", "tab\tx"}, {"!!int 12", "12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto got = ParseConfigs(std::string("device:\n  vid: ") + c.value + "\n");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Device.VID, c.want);
    }
}

TEST(ParseConfigs, IntegerFields) {
    struct Case {
        const char* value;
        std::int64_t want;
    } cases[] = {
        {"0", 0},
        {"3000", 3000},
        {"+7", 7},
        {"-1", -1},
        {"0x1f", 31},
        {"0XFF", 255},
        {"0o17", 15},
        {"017", 15},  // a leading zero is octal in YAML 1.1
        {"0b101", 5},
        {"1_000", 1000},
        {"!!int 42", 42},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The same scalar goes to both integer fields, so both must parse it alike; for example,
        // 0o17 and 017 both give 1×8 + 7 = 15, and 1_000 drops the underscore to give 1000. The
        // last two cases are the int64 bounds, which must parse without overflow.
        auto got = ParseConfigs(std::string("device:\n  heartbeat: ") + c.value + "\ndatabase:\n  db_sync_batch_size: " +
                                c.value + "\n");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Device.HeartBeatInterval, c.want);
        EXPECT_EQ(got->Database.DBSyncBatchSize, c.want);
    }
}

TEST(ParseConfigs, BooleanWords) {
    // Each word is accepted in only three casings: all lower, capitalized and all upper; a mixed
    // casing such as tRUE is a failure.
    const char* yes[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "!!bool true"};
    const char* no[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    for (const char* w : yes) {
        SCOPED_TRACE(w);
        auto got = ParseConfigs(std::string("service:\n  dryrun: ") + w + "\n");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->Service.Dryrun);
    }
    for (const char* w : no) {
        SCOPED_TRACE(w);
        // Each false word follows an earlier dryrun: true in the same section, so a false result
        // proves the word was read as false and not left at the zero default, which is also false.
        auto got = ParseConfigs(std::string("service:\n  dryrun: true\n  dryrun: ") + w + "\n");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_FALSE(got->Service.Dryrun);
    }
}

TEST(ParseConfigs, RepeatedKeyKeepsTheLastValue) {
    auto got = ParseConfigs("device:\n  vid: \"aaaa\"\n  vid: \"bbbb\"\n");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Device.VID, "bbbb");
}

// Each document must fail, and the message must contain the dotted path of the bad value, the word
// mapping when the root is not a mapping, or yaml when the text does not parse at all, as with an
// unclosed flow sequence or a tab used for indentation.
TEST(ParseConfigs, Failures) {
    struct Case {
        const char* doc;
        const char* mentions;  // a part of the message that names the fault's place
    } cases[] = {
        {"device:\n  heartbeat: abc\n", "device.heartbeat"},
        {"device:\n  timeout: \"3000\"\n", "device.timeout"},  // quoted: text, not an integer
        {"device:\n  timeout: 1.5\n", "device.timeout"},
        {"device:\n  timeout: true\n", "device.timeout"},
        {"device:\n  timeout: 0x\n", "device.timeout"},
        {"device:\n  timeout: 089\n", "device.timeout"},
        {"device:\n  timeout: _1\n", "device.timeout"},
        {"device:\n  timeout: 9223372036854775808\n", "device.timeout"},
        {"device:\n  timeout: -9223372036854775809\n", "device.timeout"},
        {"device:\n  timeout: [1]\n", "device.timeout"},
        {"database:\n  db_sync_batch_size: ten\n", "database.db_sync_batch_size"},
        {"service:\n  dryrun: 1\n", "service.dryrun"},
        {"service:\n  dryrun: tRUE\n", "service.dryrun"},
        {"service:\n  dryrun: \"true\"\n", "service.dryrun"},
        {"service:\n  dryrun: enabled\n", "service.dryrun"},
        {"device:\n  vid: [1, 2]\n", "device.vid"},
        {"service:\n  static_dir: {a: b}\n", "service.static_dir"},
        {"device: 5\n", "device"},
        {"service: [a]\n", "service"},
        {"env: text\n", "env"},
        {"database: \"x\"\n", "database"},
        {"just text\n", "mapping"},
        {"- a\n- b\n", "mapping"},
        {"device:\n  vid: [unclosed\n", "yaml"},
        {"device:\n\tvid: x\n", "yaml"},
    };
    // The two out-of-range integers are one past INT64_MAX and one below INT64_MIN, so they fail
    // while the bounds themselves pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        auto got = ParseConfigs(c.doc);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().message().find(c.mentions), std::string::npos) << got.error().message();
    }
}

// Only the exact string dev selects the built-in file under the source tree, and the config
// argument is then ignored. Any other env, including case or whitespace variants and the empty
// string, returns config unchanged, even when config is empty.
TEST(ConfigFilePath, DevChoosesTheBuiltInFileAndIgnoresConfig) {
    const std::string dev = std::string(VELMORAD_SOURCE_DIR) + "/velmorad/config/file/dev.yaml";
    EXPECT_EQ(ConfigFilePath("dev", "other.yaml"), dev);
    EXPECT_EQ(ConfigFilePath("dev", ""), dev);
    struct Case {
        const char* env;
        const char* config;
    } others[] = {{"prod", "a.yaml"}, {"Dev", "b.yaml"}, {"DEV", "/etc/c.yaml"}, {" dev", "d"},
                  {"dev ", "e"},      {"", ""},          {"prod", ""}};
    for (const auto& c : others) {
        SCOPED_TRACE(c.env);
        EXPECT_EQ(ConfigFilePath(c.env, c.config), c.config);
    }
}

// Runs the built-in development file through ConfigFilePath, ReadConfigFile and ParseConfigs in
// turn, so a dev.yaml that no longer parses fails here; it must at least set http_port.
TEST(ConfigFilePath, TheDevelopmentFileLoads) {
    auto text = ReadConfigFile(ConfigFilePath("dev", ""));
    ASSERT_TRUE(text) << text.error().message();
    auto c = ParseConfigs(*text);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->Service.HttpPort.empty());
}

class InTempDir : public ::testing::Test {
protected:
    testing_support::TempDir tmp_;
    // Initialized from tmp_, which works because members are constructed in declaration order and
    // tmp_ is declared first.
    const std::filesystem::path dir_ = tmp_.path();
};

using ConfigFileRead = InTempDir;

TEST_F(ConfigFileRead, ReadsWholeFileOrSaysWhy) {
    std::string big(100000, 'x');
    std::ofstream(dir_ / "big.yaml") << big;
    auto got = ReadConfigFile((dir_ / "big.yaml").string());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, big);

    auto missing = ReadConfigFile((dir_ / "missing.yaml").string());
    ASSERT_FALSE(missing);
    // An error reads as the step, the path, a colon, then the system's text for the error number.
    // A missing file and the empty path fail at open, while a directory opens and fails only at
    // read.
    EXPECT_EQ(missing.error().message(), "open " + (dir_ / "missing.yaml").string() + ": No such file or directory");

    auto empty = ReadConfigFile("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "open : No such file or directory");

    auto directory = ReadConfigFile(dir_.string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message(), "read " + dir_.string() + ": Is a directory");
}

using ConfigLoad = InTempDir;

TEST_F(ConfigLoad, FillsTheProcessWideConfigs) {
    std::ofstream(dir_ / "c.yaml") << "service:\n  http_port: \"9443\"\n";
    // With an env other than dev, the given path is read, so the port set in the file appears in
    // the global configs.
    Init("prod", (dir_ / "c.yaml").string());
    EXPECT_EQ(configs.Service.HttpPort, "9443");
}

TEST_F(ConfigLoad, FailureIsFatal) {
    std::ofstream(dir_ / "bad.yaml") << "device:\n  heartbeat: abc\n";
    // load must exit with code 1 both on a parse error and on a missing file. The first message
    // starts with a date and time stamp, then Unmarshal, the line number and the faulty key path.
    EXPECT_EXIT(load((dir_ / "bad.yaml").string()), ::testing::ExitedWithCode(1),
                R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Unmarshal: line 2: device\.heartbeat)");
    EXPECT_EXIT(load((dir_ / "none.yaml").string()), ::testing::ExitedWithCode(1),
                "Unmarshal: open .*none\\.yaml: No such file or directory");
}

}  // namespace
}  // namespace velmorad
