// libFuzzer target: history.json as the history loader reads it at start, from a data folder of
// the target's own. It is not signed. Whatever loads must be written again and load back the
// same; a file that can't be read must be kept whole as history.json.damaged, never lost.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fixtures.hpp"
#include "model/history.hpp"

namespace model = ostrel::model;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path& dir = ostrel::fuzzing::scratch_folder();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path file = dir / model::HISTORY_FILE;
  const fs::path damaged_file = dir / model::DAMAGED_HISTORY_FILE;
  fs::remove(damaged_file);
  ostrel::fuzzing::put_file(file, input);

  bool damaged = false;
  const auto jobs = model::load_history(dir, &damaged);
  if (damaged) {
    if (!jobs.empty() || fs::exists(file) || ostrel::fuzzing::file_text(damaged_file) != input) std::abort();
    return 0;
  }
  auto written = model::write_history(jobs);
  if (!written) std::abort();
  ostrel::fuzzing::put_file(file, *written);
  bool again_damaged = false;
  const auto again = model::load_history(dir, &again_damaged);
  auto rewritten = model::write_history(again);
  if (again_damaged || again.size() != jobs.size() || !rewritten || *rewritten != *written) std::abort();
  return 0;
}
