#include "base/util.hpp"
#include "enterprise/builtins/editorial/writers.hpp"

namespace holvex::enterprise::editorial {

std::string file_url(const std::string& path) { return "file://" + base::percent_encode(path, true); }

std::string render_premiere_xml(const EditorialPackageRequest& request, const std::vector<ResolvedClipAsset>& assets,
                                const EditorialProfileSettings& settings) {
  const std::string sequence = request.sequence_name.value_or(settings.sequence_name.value_or("Holvex Export"));
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xmeml version=\"5\">\n";
  out += "  <sequence><name>" + base::xml_escape(sequence) + "</name><media><video><track>\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out += "    <clipitem>\n";
    out += "      <name>" + base::xml_escape(assets[i].clip_name) + "</name>\n";
    out += "      <file id=\"file-" + std::to_string(i + 1) + "\">\n";
    out += "        <pathurl>" + base::xml_escape(file_url(media_path(assets[i]))) + "</pathurl>\n";
    out += "      </file>\n";
    out += "    </clipitem>\n";
  }
  out += "  </track></video></media></sequence>\n</xmeml>\n";
  return out;
}

}  // namespace holvex::enterprise::editorial
