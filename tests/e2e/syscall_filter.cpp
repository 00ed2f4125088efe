// Runs a program under the system-call filters a systemd unit asks for, so that the end-to-end
// suite can start the service with them where systemd does not run:
//   syscall-filter [--address-families AF_UNIX,AF_INET,…] [--restrict-realtime] [--restrict-suid-sgid]
//                  [--lock-personality] [--native-arch] -- PROGRAM ARG…
// Each filter follows what systemd's option does for the calls a program makes in practice:
//   --address-families   socket(2) of any other family fails with EAFNOSUPPORT
//   --restrict-realtime  sched_setscheduler(2) to FIFO, RR or DEADLINE fails with EPERM
//   --restrict-suid-sgid chmod(2), fchmod(2) and fchmodat(2) setting S_ISUID or S_ISGID fail with EPERM
//   --lock-personality   personality(2) to anything but PER_LINUX (or a query) fails with EPERM
//   --native-arch        a call of another ABI (i386, x32) kills the process
// The filter needs no new privileges first (setpriv --no-new-privs, as the unit's NoNewPrivileges=).
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "syscall-filter knows x86-64 and arm64"
#endif

using Program = std::vector<sock_filter>;

constexpr unsigned kNr = offsetof(seccomp_data, nr);
constexpr unsigned kArchOffset = offsetof(seccomp_data, arch);
// The low 32 bits of argument i (little-endian): every value tested here fits in them.
constexpr unsigned arg(int i) {
  return offsetof(seccomp_data, args) + 8 * i;
}

sock_filter load(unsigned offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}
sock_filter ret(unsigned action) {
  return BPF_STMT(BPF_RET | BPF_K, action);
}
sock_filter errnoRet(int err) {
  return ret(SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA));
}
sock_filter allow() {
  return ret(SECCOMP_RET_ALLOW);
}
sock_filter jumpIfEqual(unsigned k, unsigned char ifTrue, unsigned char ifFalse) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, ifTrue, ifFalse);
}
sock_filter jumpIfSet(unsigned bits, unsigned char ifTrue, unsigned char ifFalse) {
  return BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, ifTrue, ifFalse);
}

// One system call's rule: when the number matches, `body` decides (it ends in a return);
// otherwise the filter goes on after it.
void rule(Program& p, long nr, const Program& body) {
  p.push_back(load(kNr));
  p.push_back(jumpIfEqual(static_cast<unsigned>(nr), 0, static_cast<unsigned char>(body.size())));
  p.insert(p.end(), body.begin(), body.end());
}

// Fails the call with `err` when argument `index` is one of `values`, else allows it.
Program argumentIn(int index, const std::vector<unsigned>& values, int err, bool failWhenIn) {
  Program body{load(arg(index))};
  const size_t n = values.size();
  for (size_t i = 0; i < n; ++i) body.push_back(jumpIfEqual(values[i], static_cast<unsigned char>(n - i), 0));
  body.push_back(failWhenIn ? allow() : errnoRet(err));
  body.push_back(failWhenIn ? errnoRet(err) : allow());
  return body;
}

Program modeWithoutSetId(int index) {
  return {load(arg(index)), jumpIfSet(S_ISUID | S_ISGID, 0, 1), errnoRet(EPERM), allow()};
}

const std::map<std::string, unsigned> kFamilies = {{"AF_UNIX", AF_UNIX},
                                                   {"AF_INET", AF_INET},
                                                   {"AF_INET6", AF_INET6},
                                                   {"AF_NETLINK", AF_NETLINK},
                                                   {"AF_PACKET", AF_PACKET}};

int usage(const char* why) {
  std::fprintf(stderr, "syscall-filter: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Program p{load(kArchOffset)};
  bool nativeOnly = false;
  Program rules;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string opt = argv[i];
    if (opt == "--address-families" && i + 1 < argc) {
      std::vector<unsigned> allowed;
      std::string list = argv[++i];
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto found = kFamilies.find(name);
        if (found == kFamilies.end()) return usage(("unknown address family " + name).c_str());
        allowed.push_back(found->second);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      rule(rules, SYS_socket, argumentIn(0, allowed, EAFNOSUPPORT, false));
    } else if (opt == "--restrict-realtime") {
      // SCHED_RESET_ON_FORK may be or'ed in: those are the same policies with it.
      rule(rules, SYS_sched_setscheduler,
           argumentIn(1,
                      {SCHED_FIFO, SCHED_RR, 6, SCHED_FIFO | SCHED_RESET_ON_FORK,
                       SCHED_RR | SCHED_RESET_ON_FORK, 6 | SCHED_RESET_ON_FORK},
                      EPERM, true));
    } else if (opt == "--restrict-suid-sgid") {
#ifdef SYS_chmod
      rule(rules, SYS_chmod, modeWithoutSetId(1));
#endif
      rule(rules, SYS_fchmod, modeWithoutSetId(1));
      rule(rules, SYS_fchmodat, modeWithoutSetId(2));
    } else if (opt == "--lock-personality") {
      rule(rules, SYS_personality, argumentIn(0, {0 /* PER_LINUX */, 0xffffffffu /* query */}, EPERM, false));
    } else if (opt == "--native-arch") {
      nativeOnly = true;
    } else {
      return usage(("unknown option " + opt).c_str());
    }
  }
  if (i + 1 >= argc) return usage("no program given after --");

  // Another ABI's numbers mean other calls: such a call is killed unless allowed outright.
  p.push_back(jumpIfEqual(kArch, 1, 0));
  p.push_back(nativeOnly ? ret(SECCOMP_RET_KILL_PROCESS) : allow());
#if defined(__x86_64__)
  if (nativeOnly) {
    // x32 calls share the arch value and carry this bit in their number.
    p.push_back(load(kNr));
    p.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    p.push_back(ret(SECCOMP_RET_KILL_PROCESS));
  }
#endif
  p.insert(p.end(), rules.begin(), rules.end());
  p.push_back(allow());

  sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::fprintf(stderr, "syscall-filter: seccomp: %s\n", std::strerror(errno));
    return 1;
  }
  ::execvp(argv[i + 1], argv + i + 1);
  std::fprintf(stderr, "syscall-filter: %s: %s\n", argv[i + 1], std::strerror(errno));
  return 127;
}
