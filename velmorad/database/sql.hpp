#pragma once
// The statements of the store. Other programs read and write the same file, so the table's definition and
// the queries' texts stay fixed; every value goes in through a positional parameter.

namespace velmorad::sql {

inline constexpr const char* createTableSQL =
    "\n\tCREATE TABLE IF NOT EXISTS verify_logs (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tverify_target INTEGER NOT NULL,\n\t\tbasis TEXT NOT NULL CHECK(length(basis) = 64),\n\t\thash TEXT NOT NULL CHECK(length(hash) = 64),\n\t\tbmc_boot_count INTEGER NOT NULL DEFAULT 0,\n\t\thost_boot_count INTEGER NOT NULL DEFAULT 0,\n\t\ttimestamp INTEGER,\n\t\tchipid TEXT NOT NULL CHECK(length(chipid) = 32),\n\t\tverify_result INTEGER NOT NULL DEFAULT 0,\n\t\tname TEXT CHECK(length(name) <= 128)\n\t);";

// Make the per-cycle maximum and the range query cost the same on a large log as on a small one. IF NOT
// EXISTS lets files written without them gain them on the next start; nothing else about the file changes.
inline constexpr const char* createIndexesSQL[] = {
    "CREATE INDEX IF NOT EXISTS verify_logs_chipid_host_boot_count ON verify_logs (chipid, host_boot_count)",
    "CREATE INDEX IF NOT EXISTS verify_logs_host_boot_count ON verify_logs (host_boot_count)",
    "CREATE INDEX IF NOT EXISTS verify_logs_bmc_boot_count ON verify_logs (bmc_boot_count)",
};

inline constexpr const char* insertSQL =
    "\n\tINSERT INTO verify_logs (verify_target, basis, hash, bmc_boot_count, host_boot_count, timestamp, chipid, verify_result, name)\n\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";

inline constexpr const char* maxHostBootCountSQL =
    "\n\tSELECT MAX(host_boot_count) FROM verify_logs WHERE chipid = ?;";

// What the store already holds of one boot, in the order it was stored: the log synchronisation lines the
// chip's records of that boot up with these rows and appends only what follows them.
inline constexpr const char* recordsOfHostBootSQL =
    "SELECT id, verify_target, basis, hash, bmc_boot_count, host_boot_count, timestamp, chipid, verify_result, name "
    "FROM verify_logs WHERE chipid = ? AND host_boot_count = ? ORDER BY id;";

inline constexpr const char* recordsByHostBootCountSQL =
    "\n\t\tSELECT id, verify_target, basis, hash, bmc_boot_count, host_boot_count, timestamp, chipid, verify_result, name\n\t\tFROM verify_logs\n\t\tWHERE chipid like ? AND verify_target >= 10 AND host_boot_count BETWEEN ? AND ? \n\t\tUNION\n\t\tSELECT id, verify_target, basis, hash, bmc_boot_count, host_boot_count, timestamp, chipid, verify_result, name\n\t\tFROM verify_logs\n\t\tWHERE chipid like ? AND \n\t\t    bmc_boot_count IN (SELECT bmc_boot_count FROM verify_logs WHERE chipid like ? AND verify_target >= 10 AND host_boot_count BETWEEN ? AND ?) \n\t\tAND verify_target < 10;\n\t\t";

}  // namespace velmorad::sql
