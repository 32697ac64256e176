// DeepSeek Harness: a plugin bundle in ~/.quillmark/plugins/deepseek-harness that the
// Harness command line ("dsh") adds to every profile; pnpm does its package work.
#pragma once

#include <string>
#include <vector>

#include "agents/integration.h"
#include "platform/process.h"

namespace quillmark::agents {

// DSH_HOME (absolute, cleaned), else ~/.dsh.
Result<std::string> HarnessHome();

// The pieces below are exposed for tests.
Result<std::string> deepSeekExecutable();
Result<std::vector<std::string>> deepSeekProfiles(const std::string& harness_home);
bool profileOwnsPlugin(const std::string& harness_home, const std::string& profile);
Result<std::string> deepSeekBundleRoot();
Result<std::string> writeDeepSeekBundle();
Result<bool> deepSeekBundleIsCurrent();
[[nodiscard]] Status requirePNPM();
// Runs dsh with a 90 s limit; its error carries up to 500 characters of its output.
[[nodiscard]] Status runDSH(const std::string& exe, const std::vector<std::string>& args);

struct BundleFile {
  const char* name;
  std::string_view text;
};
// package.json, cordis.patch.yml and index.js, in that order, with CRLF endings.
const std::vector<BundleFile>& DeepSeekBundle();

}  // namespace quillmark::agents
