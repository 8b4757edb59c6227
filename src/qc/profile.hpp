#pragma once
// The three built-in QC profiles, the same in every installation.
#include <vector>

#include "qc/records.hpp"

namespace holvex::qc {

// "quick", "standard", "strict", each with the seven checks in profile order.
std::vector<QcProfile> builtin_qc_profiles();

}  // namespace holvex::qc
