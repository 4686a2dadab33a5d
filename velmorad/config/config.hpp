#pragma once
// The service's settings: one record of four groups, read once from a YAML file at start-up and only read
// afterwards. The configuration level has no defaults of its own: a key the file lacks stays empty, zero or
// false, and only the code that uses a value gives an empty one a meaning (the database file name, for one).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velmorad {

// YAML group `device`.
struct DeviceConfig {
    std::string VID;                      // vid: vendor identifier, four lower-case hex digits to match
    std::string PID;                      // pid: product identifier, likewise
    std::string Manufacturer;             // manufacturer: matched exactly against the device's string
    std::int64_t HeartBeatInterval = 0;   // heartbeat: pause after each heartbeat cycle, milliseconds
    std::int64_t Timeout = 0;             // timeout: limit of every reply read, milliseconds
};

// YAML group `service`.
struct ServiceConfig {
    std::string HttpPort;     // http_port: the HTTPS server listens on ":" + this
    std::string TlsCert;      // http_cert: certificate file (PEM)
    std::string TlsKey;       // http_key: private key file (PEM)
    std::string ServiceName;  // service_name: read, never used
    std::string StaticDir;    // static_dir: the web front end's static content
    bool Dryrun = false;      // dryrun: answer the chip operations with fixed sample answers
};

// YAML group `env`: read, never used.
struct Environment {
    std::string Name;         // name
    std::string Desc;         // desc
    std::string Description;  // description
};

// YAML group `database`.
struct DatabaseConfig {
    std::string DBFile;                 // db_file: empty means the store's default file name
    std::int64_t DBSyncBatchSize = 0;   // db_sync_batch_size: width of one log-synchronisation range
};

struct Configs {
    DeviceConfig Device;
    ServiceConfig Service;
    Environment Env;
    DatabaseConfig Database;
};

// The one process-wide configuration. Written by load() before any task starts; read without a lock after.
extern Configs configs;

// Parses a YAML document into a fresh Configs. Unknown keys are ignored at every level; a missing group or
// key, or a null value, leaves the field empty/zero/false; an empty document is no failure. Text fields take
// the scalar exactly as written (an unquoted 0483 stays "0483"); integer fields take only a YAML integer;
// the boolean field takes a YAML boolean including the older yes/no/on/off/y/n words.
Result<Configs> ParseConfigs(std::string_view yaml);

// The whole content of a file of at most 256 KiB, or the reason it could not be read
// ("open <path>: <reason>").
Result<std::string> ReadConfigFile(const std::string& path);

// The file that Init reads: the development file fixed at build time when env is exactly "dev", else
// configPath unchanged.
std::string ConfigFilePath(std::string_view env, std::string_view configPath);

// Chooses the file from the -env and -config values and loads it.
void Init(std::string_view Config, std::string_view ConfigPath);

// Reads and parses the file into configs. Returns only on success: any failure is the fatal log line
// "Unmarshal: <reason>" and exit status 1.
void load(std::string_view ConfigsPath);

}  // namespace velmorad
