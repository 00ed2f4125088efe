/*
 * Keeps a user's last connection request as a JSON file and decides whether it is to be brought
 * back. Saving renders a copy without the password and replaces the file; loading reads and parses
 * it, and turns a failure into nothing to resume. The caller then asks ShouldResume about the
 * current boot and runs what ResumeRequest makes of the record.
 */
#include "daemon/resume.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace service {
namespace {

using jsonx::Json;

constexpr int kResumeVersion = 1;

// The password is left out on purpose. Any other field added to ConnectRequest must be written
// here and read in readRequest, or it is lost when the service restarts.
Json requestJson(const ConnectRequest& r) {
  Json out = Json::object();
  out["login"] = r.login;
  out["key"] = r.key;
  out["api"] = r.api;
  out["cacheTunnel"] = r.cacheTunnel;
  out["keepIPv6"] = r.keepIPv6;
  out["strict"] = r.strict;
  out["lanDNS"] = r.lanDNS;
  out["reconnectAfterRestart"] = r.reconnectAfterRestart;
  return out;
}

Status readRequest(const Json& object, ConnectRequest& r) {
  if (auto ok = jsonx::expectObject(object, "request"); !ok) return ok;
  for (auto [name, field] : {std::pair{"login", &r.login}, {"key", &r.key}, {"api", &r.api}}) {
    if (auto ok = jsonx::getString(object, name, *field); !ok) return ok;
  }
  for (auto [name, flag] : {std::pair{"cacheTunnel", &r.cacheTunnel},
                            {"keepIPv6", &r.keepIPv6},
                            {"strict", &r.strict},
                            {"lanDNS", &r.lanDNS},
                            {"reconnectAfterRestart", &r.reconnectAfterRestart}}) {
    if (auto ok = jsonx::getBool(object, name, *flag); !ok) return ok;
  }
  return {};
}

}  // namespace

std::string RenderResume(const Resume& resume) {
  Json out = Json::object();
  out["v"] = kResumeVersion;
  out["request"] = requestJson(resume.request);
  out["wanted"] = resume.wanted;
  out["boot"] = resume.boot;
  return jsonx::encodeIndented(out) + "\n";
}

Result<Resume> ParseResume(std::string_view text) {
  auto parsed = jsonx::parse(text);
  if (!parsed) return fail(parsed.error());
  if (auto ok = jsonx::expectObject(*parsed, "the file"); !ok) return fail(ok.error());
  // 0 is not a known version, so a "v" that getInt left unset could not pass the check below.
  int64_t version = 0;
  if (auto ok = jsonx::getInt(*parsed, "v", version); !ok) return fail(ok.error());
  if (version != kResumeVersion) return fail("unknown version " + std::to_string(version));
  Resume resume;
  const Json* request = jsonx::member(*parsed, "request");
  if (request == nullptr) return fail("member \"request\" is missing");
  if (auto ok = readRequest(*request, resume.request); !ok) return fail(ok.error());
  if (auto ok = jsonx::getBool(*parsed, "wanted", resume.wanted); !ok) return fail(ok.error());
  if (auto ok = jsonx::getString(*parsed, "boot", resume.boot); !ok) return fail(ok.error());
  // A password in a file of this kind was never written by us; it is not used either.
  resume.request.password.clear();
  return resume;
}

bool ShouldResume(const Resume& resume, std::string_view bootNow) {
  if (!resume.wanted) return false;
  if (resume.request.reconnectAfterRestart) return true;
  // Saved in boot "A", a connection comes back in "A" but not in "B". Two boots that could not be
  // told are both empty and would compare equal, hence the first test.
  return !bootNow.empty() && resume.boot == bootNow;
}

// Only the copy to be run has cacheTunnel forced on; the record keeps the user's own choice and
// can be saved again as it was.
ConnectRequest ResumeRequest(const Resume& resume) {
  ConnectRequest request = resume.request;
  request.password.clear();
  request.cacheTunnel = true;
  return request;
}

std::optional<Resume> LoadResume(const std::string& userDir) {
  const std::string path = files::join(userDir, kResumeFile);
  auto text = files::read(path);
  if (!text) {
    // No file is the ordinary case of a user with nothing to bring back, so it is not logged.
    if (!files::isNotExist(text.error())) logf("[service] {}: {}", path, text.error().message());
    return std::nullopt;
  }
  auto resume = ParseResume(*text);
  if (!resume) {
    logf("[service] {} is not usable and is ignored: {}", path, resume.error().message());
    return std::nullopt;
  }
  return *resume;
}

Status SaveResume(const std::string& userDir, const Resume& resume) {
  Resume kept = resume;
  kept.request.password.clear();
  return files::writeAtomic(files::join(userDir, kResumeFile), RenderResume(kept), 0600);
}

std::string CurrentBoot() {
#if defined(__APPLE__)
  char uuid[64] = {};
  // One byte is held back: the buffer starts zeroed and at most 63 bytes are filled, so the string
  // built from it ends within the buffer.
  size_t size = sizeof uuid - 1;
  if (::sysctlbyname("kern.bootsessionuuid", uuid, &size, nullptr, 0) != 0) return "";
  return str::trim(std::string(uuid));
#else
  auto text = files::read("/proc/sys/kernel/random/boot_id");
  // The kernel ends this file with a newline, which trim removes. A failed read gives the empty
  // string that ShouldResume takes as an unknown boot.
  return text ? str::trim(*text) : "";
#endif
}

}  // namespace service
