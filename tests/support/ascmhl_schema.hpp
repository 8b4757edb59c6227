#pragma once
// The ASC's published ASC MHL schemas (ASCMHL.xsd, ASCMHLDirectory.xsd) are not part of the
// repository. One rule finds them: the folder HOLVEX_ASCMHL_XSD_DIR names when it is set,
// otherwise "shared/formats/ascmhl" beside the checkout or beside one of the folders above
// it (the checkout's ../shared/formats/ascmhl on CI and on the development machine).
#include <filesystem>
#include <optional>
#include <string>

namespace holvex::test {

// The schema file `xsd`, or nothing when the rule finds none.
std::optional<std::filesystem::path> ascmhl_schema(const std::string& xsd);

// xmllint's verdict on `file` against the schema `xsd`: empty when valid; when the schema
// is missing, a message saying where it was looked for and how to point the tests at it.
std::string schema_errors(const std::filesystem::path& file, const std::string& xsd);

}  // namespace holvex::test
