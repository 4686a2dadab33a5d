/*
 * Declares one record per POST body of the tpcm routes, plus Bind, which decodes a body into a
 * record and then applies the required-field check. Each record lists its members as Field entries
 * for the decoder. fields() returns pointers into the object it is called on, so the array is
 * valid only while that record lives and must come from the very object being filled.
 */
#pragma once
// The request records of the POST routes of /api/v1/tpcm. Member names are visible to clients: the
// required-field check quotes them.

#include <array>
#include <cstdint>
#include <string>

#include "velmorad/router/v1/request_decoder.hpp"

namespace velmorad::router::v1 {

struct ResetTpcmRequest {
    std::string Signature;

    // A required string rejects an absent key, a null and an empty string alike, since each leaves
    // the member empty.
    auto fields() { return std::array<Field, 1>{{{"Signature", "signature", true, &Signature}}}; }
};

struct ResetUserPasswdRequest {
    std::string Password;
    std::string Signature;

    auto fields() {
        return std::array<Field, 2>{{{"Password", "password", true, &Password},
                                     {"Signature", "signature", true, &Signature}}};
    }
};

struct SetBasisRequest {
    std::uint32_t VerifyTarget = 0;
    std::uint32_t BmcBootCount = 0;
    std::uint32_t HostBootCount = 0;
    std::string Password;

    auto fields() {
        // VerifyTarget is required and tested against zero, so verify_target 0 is refused with the
        // same message as a missing key; the boot counts default to 0.
        return std::array<Field, 4>{{{"VerifyTarget", "verify_target", true, &VerifyTarget},
                                     {"BmcBootCount", "bmc_boot_count", false, &BmcBootCount},
                                     {"HostBootCount", "host_boot_count", false, &HostBootCount},
                                     {"Password", "password", true, &Password}}};
    }
};

struct ConfigVerifyRequest {
    std::uint32_t VerifyTarget = 0;
    std::uint32_t BmcBootCount = 0;
    std::uint32_t HostBootCount = 0;
    std::int32_t VerifySwitch = 0;
    std::string Password;

    auto fields() {
        return std::array<Field, 5>{{{"VerifyTarget", "verify_target", true, &VerifyTarget},
                                     {"BmcBootCount", "bmc_boot_count", false, &BmcBootCount},
                                     {"HostBootCount", "host_boot_count", false, &HostBootCount},
                                     {"VerifySwitch", "verify_switch", false, &VerifySwitch},
                                     {"Password", "password", true, &Password}}};
    }
};

struct GetVerifyLogRequest {
    std::uint8_t Mode = 0;
    std::uint32_t StartCount = 0;
    std::uint32_t EndCount = 0;
    std::uint32_t StartTs = 0;
    std::uint32_t EndTs = 0;
    bool SearchWithChipid = false;

    auto fields() {
        // Mode is uint8 and required, so mode must be 1 to 255: 0 fails the required check and 256
        // fails the decoder's range check.
        return std::array<Field, 6>{{{"Mode", "mode", true, &Mode},
                                     {"StartCount", "start_count", false, &StartCount},
                                     {"EndCount", "end_count", false, &EndCount},
                                     {"StartTs", "start_ts", false, &StartTs},
                                     {"EndTs", "end_ts", false, &EndTs},
                                     {"SearchWithChipid", "search_with_chipid", false, &SearchWithChipid}}};
    }
};

struct TestCmdRequest {
    std::int32_t Data1 = 0;
    std::int32_t Data2 = 0;
    std::int32_t Data3 = 0;
    std::int32_t Data4 = 0;

    // No member is required, so an empty object or a null body leaves all four at 0 and succeeds.
    auto fields() {
        return std::array<Field, 4>{{{"Data1", "data1", false, &Data1},
                                     {"Data2", "data2", false, &Data2},
                                     {"Data3", "data3", false, &Data3},
                                     {"Data4", "data4", false, &Data4}}};
    }
};

// Decodes the body into the record and runs the required-field check; the error is the 400 text.
template <class Record>
Status Bind(std::string_view body, Record& record) {
    // fields() is called on the caller's record, so the pointers write into it.
    auto fields = record.fields();
    // A decode fault returns before the required check, so one body never reports both kinds of
    // fault.
    if (auto decoded = DecodeJSON(body, fields); !decoded) return decoded;
    return CheckRequired(fields);
}

}  // namespace velmorad::router::v1
