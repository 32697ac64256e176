// Switching on Codex's hooks feature never writes a config.toml it could not parse,
// and whatever it writes parses with hooks = true under [features].
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <toml++/toml.h>

#include "agents/codex/hooks_file.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Never destroyed: the clean-up at exit still needs it.
const std::string& workDir() {
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmark-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    auto* made = new std::string(tmpl);
    std::atexit([] { std::filesystem::remove_all(workDir()); });
    return made;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = workDir() + "/config.toml";
  std::filesystem::remove(path + ".quillmark.bak");
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << input;
  }
  bool input_parses = true;
  try {
    (void)toml::parse(input);
  } catch (const toml::parse_error&) {
    input_parses = false;
  }
  auto st = quillmark::agents::EnableCodexHooksFeature(path);
  const std::string after = readAll(path);
  if (!st || (!input.empty() && !input_parses)) {
    if (!input.empty() && !input_parses && st) std::abort();  // wrote over unparsable text
    if (!st && after != input) std::abort();
    return 0;
  }
  try {
    toml::table doc = toml::parse(after);
    auto hooks = doc["features"]["hooks"].value<bool>();
    if (!hooks || !*hooks) std::abort();
  } catch (const toml::parse_error&) {
    std::abort();
  }
  return 0;
}
