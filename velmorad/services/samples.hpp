#pragma once
// The fixed answers of the dry-run setting: independent of any argument, integers as integers, the rest
// as text.

#include <nlohmann/json.hpp>

namespace velmorad {

nlohmann::json ChipInfoSample();
// Items 1, 2 and 3.
nlohmann::json LatestVerifySample();
// Items 1 and 2, with the keys of latest-verification items.
nlohmann::json VerifyLogSample();

}  // namespace velmorad
