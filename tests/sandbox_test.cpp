// The generated seccomp filters, every architecture's, checked on any
// machine: each program is run through a classic BPF interpreter that
// does what the kernel's seccomp does, over the call numbers of its
// architecture, taken from the kernel's own tables (not from libseccomp,
// which made the filters). The filter in force in the running program is
// checked from outside by the program's tests (its escapes are refused).
#include "sandbox_filters.h"

#include "sandbox_calls.h"

#include "hang_guard.h"
#include "sandbox.h"

#include <linux/seccomp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the kernel does with one call under `program`: the action it
// returns, or nothing where the program is one the kernel would refuse or
// could run off (a load outside seccomp_data, a jump past the end), or uses
// an instruction this interpreter does not know. It knows those that
// libseccomp writes for filters with equality checks on arguments; a
// filter that needs more fails the tests below until it is taught them.
std::optional<std::uint32_t> run_filter(const sock_filter* program, std::size_t length, const seccomp_data& call)
{
    std::uint32_t a = 0;
    for (std::size_t pc = 0; pc < length; ++pc) {
        const sock_filter& op = program[pc];
        std::size_t skip = 0;
        switch (op.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (op.k % 4 != 0 || op.k + 4 > sizeof call) {
                return std::nullopt;
            }
            std::memcpy(&a, reinterpret_cast<const unsigned char*>(&call) + op.k, 4);
            break;
        case BPF_ALU | BPF_AND | BPF_K:
            a &= op.k;
            break;
        case BPF_JMP | BPF_JA:
            skip = op.k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            skip = a == op.k ? op.jt : op.jf;
            break;
        case BPF_JMP | BPF_JGT | BPF_K:
            skip = a > op.k ? op.jt : op.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            skip = a >= op.k ? op.jt : op.jf;
            break;
        case BPF_JMP | BPF_JSET | BPF_K:
            skip = (a & op.k) != 0 ? op.jt : op.jf;
            break;
        case BPF_RET | BPF_K:
            return op.k;
        case BPF_RET | BPF_A:
            return a;
        default:
            return std::nullopt;
        }
        if (skip >= length - pc - 1) {
            return std::nullopt;
        }
        pc += skip;
    }
    return std::nullopt; // ran off the end without returning
}

const std::uint32_t allow = SECCOMP_RET_ALLOW;

// What the filter does with a call, in the words a failure shows.
const std::string allowed = "allowed";
const std::string refused = "refused (EPERM)";

std::string verdict(const std::optional<std::uint32_t>& action)
{
    if (!action) {
        return "a program the kernel would not run";
    }
    if (*action == allow) {
        return allowed;
    }
    if (*action == (SECCOMP_RET_ERRNO | EPERM)) {
        return refused;
    }
    char other[48];
    (void)std::snprintf(other, sizeof other, "another action (0x%08x)", *action);
    return other;
}

struct named_call {
    const char* name;
    int number;
};

// One argument that must have one value for the call to be allowed.
struct check {
    int argument = -1; // -1: none
    std::uint64_t value = 0;
};

// A call that the filter allows: always, or only with up to four
// arguments at one value each (those left out check nothing).
struct allowed_call {
    const char* name;
    int number;
    std::array<check, 4> checks{};
};

constexpr check any{-1, 0};
constexpr std::uint64_t sigabrt = 6;
constexpr std::uint64_t sig_unblock = 1; // SIG_BLOCK is 0, SIG_SETMASK 2
constexpr std::uint64_t getpipe = 1032;  // F_GETPIPE_SZ
constexpr std::uint64_t setpipe = 1031;  // F_SETPIPE_SZ
// The only sizes the run sets once confined: its input pipe and relay,
// and its output pipe.
constexpr std::uint64_t pipe_256k = std::uint64_t{256} * 1024;
constexpr std::uint64_t pipe_512k = std::uint64_t{512} * 1024;
// In the tables: the process's own ID and the relay's two descriptors,
// which the program puts in the filter at run time. The filters checked
// here get this test's choice of each: an ID no process of the machine
// need have, and the numbers the relay takes in a run (the first two
// above standard error).
constexpr std::uint64_t self = ~std::uint64_t{0};
constexpr std::uint64_t relay_in = ~std::uint64_t{1};
constexpr std::uint64_t relay_out = ~std::uint64_t{2};
constexpr std::uint32_t test_pid = 4242;
constexpr std::uint32_t test_relay_read = 3;
constexpr std::uint32_t test_relay_write = 4;
constexpr std::uint64_t seek_cur = 1;
// The stand-ins the generated filters hold in their places: the highest
// values below 2^31, which no process ID (below 2^22) and no descriptor
// (below the kernel's ceiling of 0x7fffffc0 open files) can have.
constexpr std::uint64_t generated_pid = 0x7ffffffe;
constexpr std::uint64_t generated_relay_read = 0x7ffffffd;
constexpr std::uint64_t generated_relay_write = 0x7ffffffc;

// The numbers from the kernel's tables: arch/x86/entry/syscalls/
// syscall_64.tbl and syscall_32.tbl, include/uapi/asm-generic/unistd.h
// for aarch64. What each architecture's run may call, stated here on its
// own rather than read from the list the filters were made from.
const allowed_call x86_64_allowed[] = {
    {"read", 0, {{{0, 0}}}},
    {"read", 0, {{{0, relay_in}}}},
    {"write", 1, {{{0, 1}}}},
    {"write", 1, {{{0, 2}}}},
    {"write", 1, {{{0, relay_out}}}},
    {"splice", 275, {{{0, relay_in}, {1, 0}, {2, 1}, {3, 0}}}},
    {"poll", 7, {{{1, 1}}}},
    {"restart_syscall", 219},
    {"lseek", 8, {{{0, 0}, {2, seek_cur}, any, any}}},
    {"close", 3},
    {"fcntl", 72, {{{1, getpipe}, any, any, any}}},
    {"fcntl", 72, {{{0, 0}, {1, setpipe}, {2, pipe_256k}, any}}},
    {"fcntl", 72, {{{0, 1}, {1, setpipe}, {2, pipe_512k}, any}}},
    {"fcntl", 72, {{{0, relay_out}, {1, setpipe}, {2, pipe_256k}, any}}},
    {"exit_group", 231},
    {"writev", 20, {{{0, 2}, any, any, any}}},
    {"rt_sigprocmask", 14, {{{0, sig_unblock}, any, any, any}}},
    {"getpid", 39},
    {"gettid", 186},
    {"tgkill", 234, {{{0, self}, {2, sigabrt}, any, any}}},
};
const allowed_call i386_allowed[] = {
    {"read", 3, {{{0, 0}}}},
    {"read", 3, {{{0, relay_in}}}},
    {"write", 4, {{{0, 1}}}},
    {"write", 4, {{{0, 2}}}},
    {"write", 4, {{{0, relay_out}}}},
    {"splice", 313, {{{0, relay_in}, {1, 0}, {2, 1}, {3, 0}}}},
    {"poll", 168, {{{1, 1}}}},
    {"restart_syscall", 0},
    {"_llseek", 140, {{{0, 0}, {4, seek_cur}, any, any}}},
    {"close", 6},
    {"fcntl64", 221, {{{1, getpipe}, any, any, any}}},
    {"fcntl64", 221, {{{0, 0}, {1, setpipe}, {2, pipe_256k}, any}}},
    {"fcntl64", 221, {{{0, 1}, {1, setpipe}, {2, pipe_512k}, any}}},
    {"fcntl64", 221, {{{0, relay_out}, {1, setpipe}, {2, pipe_256k}, any}}},
    {"exit_group", 252},
    {"writev", 146, {{{0, 2}, any, any, any}}},
    {"rt_sigprocmask", 175, {{{0, sig_unblock}, any, any, any}}},
    {"getpid", 20},
    {"gettid", 224},
    {"tgkill", 270, {{{0, self}, {2, sigabrt}, any, any}}},
};
const allowed_call aarch64_allowed[] = {
    {"read", 63, {{{0, 0}}}},
    {"read", 63, {{{0, relay_in}}}},
    {"write", 64, {{{0, 1}}}},
    {"write", 64, {{{0, 2}}}},
    {"write", 64, {{{0, relay_out}}}},
    {"splice", 76, {{{0, relay_in}, {1, 0}, {2, 1}, {3, 0}}}},
    {"ppoll", 73, {{{1, 1}, {3, 0}, any, any}}},
    {"restart_syscall", 128},
    {"lseek", 62, {{{0, 0}, {2, seek_cur}, any, any}}},
    {"close", 57},
    {"fcntl", 25, {{{1, getpipe}, any, any, any}}},
    {"fcntl", 25, {{{0, 0}, {1, setpipe}, {2, pipe_256k}, any}}},
    {"fcntl", 25, {{{0, 1}, {1, setpipe}, {2, pipe_512k}, any}}},
    {"fcntl", 25, {{{0, relay_out}, {1, setpipe}, {2, pipe_256k}, any}}},
    {"exit_group", 94},
    {"writev", 66, {{{0, 2}, any, any, any}}},
    {"rt_sigprocmask", 135, {{{0, sig_unblock}, any, any, any}}},
    {"getpid", 172},
    {"gettid", 178},
    {"tgkill", 131, {{{0, self}, {2, sigabrt}, any, any}}},
};

// What a taken-over program would reach for first.
const named_call x86_64_refused[] = {
    {"open", 2},     {"openat", 257}, {"socket", 41},       {"connect", 42},      {"clone", 56},
    {"fork", 57},    {"vfork", 58},   {"execve", 59},       {"mmap", 9},          {"mprotect", 10},
    {"ptrace", 101}, {"prctl", 157},  {"rt_sigreturn", 15}, {"rt_sigaction", 13}, {"exit", 60},
    {"ppoll", 271},  {"kill", 62},    {"tkill", 200},       {"pwrite64", 18},
};
const named_call i386_refused[] = {
    {"open", 5},           {"openat", 295},       {"socket", 359},   {"socketcall", 102}, {"connect", 362},
    {"clone", 120},        {"fork", 2},           {"vfork", 190},    {"execve", 11},      {"mmap", 90},
    {"mmap2", 192},        {"mprotect", 125},     {"ptrace", 26},    {"prctl", 172},      {"sigreturn", 119},
    {"rt_sigreturn", 173}, {"rt_sigaction", 174}, {"sigaction", 67}, {"signal", 48},      {"exit", 1},
    {"lseek", 19},         {"ppoll", 309},        {"fcntl", 55},     {"kill", 37},        {"tkill", 238},
};
const named_call aarch64_refused[] = {
    {"openat", 56},        {"socket", 198},   {"connect", 203}, {"clone", 220}, {"execve", 221},
    {"mmap", 222},         {"mprotect", 226}, {"ptrace", 117},  {"prctl", 167}, {"rt_sigreturn", 139},
    {"rt_sigaction", 134}, {"exit", 93},      {"kill", 129},    {"tkill", 130},
};

struct architecture {
    const char* name;
    std::uint32_t audit_arch;
    const allowed_call* allowed;
    std::size_t allowed_count;
    const named_call* refused;
    std::size_t refused_count;
};

const architecture architectures[] = {
    {"x86_64", AUDIT_ARCH_X86_64, x86_64_allowed, std::size(x86_64_allowed), x86_64_refused, std::size(x86_64_refused)},
    {"i386", AUDIT_ARCH_I386, i386_allowed, std::size(i386_allowed), i386_refused, std::size(i386_refused)},
    {"aarch64", AUDIT_ARCH_AARCH64, aarch64_allowed, std::size(aarch64_allowed), aarch64_refused,
     std::size(aarch64_refused)},
};

const sandbox_filter* filter_for(const architecture& arch)
{
    for (const sandbox_filter& filter : sandbox_filters) {
        if (std::string(filter.name) == arch.name) {
            return &filter;
        }
    }
    return nullptr;
}

// A call by its name, where the list that the filter was made from or this
// file's tables name it, and its number.
std::string call_name(const architecture& arch, std::uint32_t number)
{
    std::string name;
    if (const sandbox_filter* filter = filter_for(arch); filter != nullptr) {
        for (std::size_t i = 0; i < filter->call_count; ++i) {
            if (filter->calls[i].number == static_cast<int>(number)) {
                name = filter->calls[i].name;
            }
        }
    }
    for (std::size_t i = 0; i < arch.refused_count && name.empty(); ++i) {
        if (arch.refused[i].number == static_cast<int>(number)) {
            name = arch.refused[i].name;
        }
    }
    return std::string(arch.name) + " call " + (name.empty() ? "" : name + " ") + "(" + std::to_string(number) + ")";
}

// What to do where the filter and this file's tables differ.
const char* const tables_hint =
    "; a rule of src/sandbox_calls.h goes into this file's tables too, with the call's number on each architecture";

// An architecture's filter as the program installs it, with test_pid as
// the process's own ID and the test's relay descriptors.
std::vector<sock_filter> installed(const sandbox_filter& filter)
{
    std::vector<sock_filter> program(filter.program, filter.program + filter.length);
    put_stand_in(program.data(), program.size(), generated_pid, test_pid);
    put_stand_in(program.data(), program.size(), generated_relay_read, test_relay_read);
    put_stand_in(program.data(), program.size(), generated_relay_write, test_relay_write);
    return program;
}

using arguments = std::array<std::uint64_t, 6>;

std::string decide(const std::vector<sock_filter>& program, std::uint32_t audit_arch, std::uint32_t number,
                   const arguments& args = {})
{
    seccomp_data call{};
    call.nr = static_cast<int>(number);
    call.arch = audit_arch;
    call.instruction_pointer = 0x401000;
    std::copy(args.begin(), args.end(), std::begin(call.args));
    return verdict(run_filter(program.data(), program.size(), call));
}

std::uint64_t value_of(const check& c)
{
    if (c.value == self) {
        return test_pid;
    }
    if (c.value == relay_in) {
        return test_relay_read;
    }
    return c.value == relay_out ? test_relay_write : c.value;
}

bool passes(const check& c, const arguments& args)
{
    return c.argument < 0 || args.at(static_cast<std::size_t>(c.argument)) == value_of(c);
}

// What the table says of the call `number` with these arguments: allowed
// where one of its rules is met (on a 32-bit architecture the kernel hands
// the filter only the low half of each argument).
std::string expected(const architecture& arch, int number, arguments args)
{
    if (arch.audit_arch == AUDIT_ARCH_I386) {
        for (std::uint64_t& a : args) {
            a &= 0xffffffffu;
        }
    }
    for (std::size_t i = 0; i < arch.allowed_count; ++i) {
        const allowed_call& call = arch.allowed[i];
        if (call.number == number &&
            std::all_of(call.checks.begin(), call.checks.end(), [&](const check& c) { return passes(c, args); })) {
            return allowed;
        }
    }
    return refused;
}

// The same, where the rules that name `stand_in` match nothing, as before
// its value is put in.
std::string expected_without(const architecture& arch, int number, const arguments& args, std::uint64_t stand_in)
{
    for (std::size_t i = 0; i < arch.allowed_count; ++i) {
        const allowed_call& call = arch.allowed[i];
        const bool names_it = std::any_of(call.checks.begin(), call.checks.end(),
                                          [&](const check& c) { return c.argument >= 0 && c.value == stand_in; });
        if (!names_it && call.number == number &&
            std::all_of(call.checks.begin(), call.checks.end(), [&](const check& c) { return passes(c, args); })) {
            return allowed;
        }
    }
    return refused;
}

// A rule as both sides can spell it: the call's name and number, then each
// checked argument and its value (the stand-ins by the tables' names), in
// the order of the arguments.
std::string rule_text(const char* name, int number, std::vector<std::pair<int, std::uint64_t>> checks)
{
    std::sort(checks.begin(), checks.end());
    std::string text = std::string("{\"") + name + "\", " + std::to_string(number);
    if (!checks.empty()) {
        text += ", {{";
        for (std::size_t i = 0; i < checks.size(); ++i) {
            const std::uint64_t v = checks[i].second;
            const std::string value = v == self        ? "self"
                                      : v == relay_in  ? "relay_in"
                                      : v == relay_out ? "relay_out"
                                                       : std::to_string(v);
            text += std::string(i == 0 ? "" : ", ") + "{" + std::to_string(checks[i].first) + ", " + value + "}";
        }
        text += "}}";
    }
    return text + "}";
}

// The list's rules for one architecture, spelt so, with the call's number
// from the generated filter (-1 where the filter does not name it).
std::vector<std::string> list_rules(unsigned arch_bit, const sandbox_filter& filter)
{
    std::vector<std::string> rules;
    for (const sandbox_call& call : sandbox_allowed_calls) {
        if ((call.architectures & arch_bit) == 0) {
            continue;
        }
        int number = -1;
        for (std::size_t i = 0; i < filter.call_count; ++i) {
            if (std::string(filter.calls[i].name) == call.name) {
                number = filter.calls[i].number;
            }
        }
        std::vector<std::pair<int, std::uint64_t>> checks;
        for (const sandbox_check& c : call.checks) {
            if (c.argument == sandbox_unchecked) {
                continue;
            }
            const std::uint64_t value = c.value == sandbox_own_pid       ? self
                                        : c.value == sandbox_relay_read  ? relay_in
                                        : c.value == sandbox_relay_write ? relay_out
                                                                         : c.value;
            checks.emplace_back(c.argument, value);
        }
        rules.push_back(rule_text(call.name, number, checks));
    }
    return rules;
}

std::vector<std::string> table_rules(const architecture& arch)
{
    std::vector<std::string> rules;
    for (std::size_t i = 0; i < arch.allowed_count; ++i) {
        std::vector<std::pair<int, std::uint64_t>> checks;
        for (const check& c : arch.allowed[i].checks) {
            if (c.argument >= 0) {
                checks.emplace_back(c.argument, c.value);
            }
        }
        rules.push_back(rule_text(arch.allowed[i].name, arch.allowed[i].number, checks));
    }
    return rules;
}

// The tables state the list again on their own, and the tests above probe
// the filters by them: here they are compared with the list, rule by rule
// (the call, its number in the generated filter, each argument checked
// and its value), both ways, so that a rule added to the list, changed or
// taken off it fails here until the tables say the same, and names what
// to write.
TEST(sandbox_filters, the_tables_hold_every_rule_of_the_list_and_no_other)
{
    const unsigned arch_bits[] = {sandbox_x86_64, sandbox_i386, sandbox_aarch64};
    for (std::size_t a = 0; a < std::size(architectures); ++a) {
        const architecture& arch = architectures[a];
        CASE_TRACE(arch.name);
        const sandbox_filter* filter = filter_for(arch);
        ASSERT_NE(filter, nullptr);
        std::vector<std::string> listed = list_rules(arch_bits[a], *filter);
        std::vector<std::string> tabled = table_rules(arch);
        std::sort(listed.begin(), listed.end());
        std::sort(tabled.begin(), tabled.end());
        std::vector<std::string> only_listed;
        std::vector<std::string> only_tabled;
        std::set_difference(listed.begin(), listed.end(), tabled.begin(), tabled.end(),
                            std::back_inserter(only_listed));
        std::set_difference(tabled.begin(), tabled.end(), listed.begin(), listed.end(),
                            std::back_inserter(only_tabled));
        for (const std::string& rule : only_listed) {
            ADD_FAILURE() << "src/sandbox_calls.h allows " << rule << " on " << arch.name
                          << ", which this file's tables lack: add it to " << arch.name << "_allowed"
                          << (rule.find(", -1") != std::string::npos
                                  ? " (-1: the generated filter names no such call; regenerate it)"
                                  : "");
        }
        for (const std::string& rule : only_tabled) {
            ADD_FAILURE() << arch.name << "_allowed holds " << rule << ", which src/sandbox_calls.h does not allow on "
                          << arch.name << ": take it out, or add the rule to the list and regenerate the filters";
        }
        // Every call the generated filter names is one the tables allow.
        for (std::size_t i = 0; i < filter->call_count; ++i) {
            const auto in_tables = [&](const std::string& rule) {
                return rule.rfind(std::string("{\"") + filter->calls[i].name + "\", " +
                                      std::to_string(filter->calls[i].number) + "",
                                  0) == 0;
            };
            EXPECT_TRUE(std::any_of(tabled.begin(), tabled.end(), in_tables))
                << "the generated filter names " << filter->calls[i].name << " (" << filter->calls[i].number
                << "), which the tables do not";
        }
    }
}

TEST(sandbox_filters, each_architecture_has_exactly_one)
{
    ASSERT_EQ(std::size(sandbox_filters), std::size(architectures));
    for (const architecture& arch : architectures) {
        const sandbox_filter* filter = filter_for(arch);
        ASSERT_NE(filter, nullptr) << arch.name;
        EXPECT_EQ(filter->audit_arch, arch.audit_arch) << arch.name;
    }
}

// Every number from 0 to 1023 (past the last call of each architecture)
// and a few far beyond, with every argument 0: the listed calls are
// allowed, all else refused with EPERM, never killed, and the program never
// runs off.
TEST(sandbox_filters, allow_the_list_and_refuse_every_other_call)
{
    for (const architecture& arch : architectures) {
        CASE_TRACE(arch.name);
        const sandbox_filter* filter = filter_for(arch);
        ASSERT_NE(filter, nullptr);
        const std::vector<sock_filter> program = installed(*filter);
        for (std::uint32_t number = 0; number < 1024; ++number) {
            // All arguments 0: lseek of standard input among the checked.
            EXPECT_EQ(decide(program, arch.audit_arch, number), expected(arch, static_cast<int>(number), {}))
                << call_name(arch, number) << ", all its arguments 0" << tables_hint;
        }
        for (const std::uint32_t number : {0x3fffffffu, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
            EXPECT_EQ(decide(program, arch.audit_arch, number), refused) << call_name(arch, number);
        }
        for (std::size_t i = 0; i < arch.refused_count; ++i) {
            EXPECT_EQ(decide(program, arch.audit_arch, static_cast<std::uint32_t>(arch.refused[i].number)), refused)
                << call_name(arch, static_cast<std::uint32_t>(arch.refused[i].number));
        }
    }
}

// A call allowed only with arguments at given values: allowed with those
// values whatever the other arguments hold; refused with any one of them
// at another value (the values next to it, another signal, descriptor,
// command or process, the same low 32 bits under a set high half on a
// 64-bit architecture), and with the value in another argument only.
TEST(sandbox_filters, check_the_arguments_that_settle_a_call)
{
    for (const architecture& arch : architectures) {
        const sandbox_filter* filter = filter_for(arch);
        ASSERT_NE(filter, nullptr);
        const std::vector<sock_filter> program = installed(*filter);
        for (std::size_t i = 0; i < arch.allowed_count; ++i) {
            const allowed_call& call = arch.allowed[i];
            if (call.checks[0].argument < 0) {
                continue;
            }
            CASE_TRACE(std::string(arch.name) + " " + call.name);
            const auto number = static_cast<std::uint32_t>(call.number);
            arguments right{};
            arguments busy = {1, 2, 3, 4, 5, 0xffffffffffffffffu};
            for (const check& c : call.checks) {
                if (c.argument >= 0) {
                    right.at(static_cast<std::size_t>(c.argument)) = value_of(c);
                    busy.at(static_cast<std::size_t>(c.argument)) = value_of(c);
                }
            }
            EXPECT_EQ(decide(program, arch.audit_arch, number, right), allowed) << tables_hint;
            EXPECT_EQ(decide(program, arch.audit_arch, number, busy), allowed) << tables_hint;
            for (const check& c : call.checks) {
                if (c.argument < 0) {
                    continue;
                }
                const auto at = static_cast<std::size_t>(c.argument);
                // SIGKILL, each standard descriptor and the relay's,
                // SEEK_SET and SEEK_END, F_SETFL, F_DUPFD, init, and their
                // kin; pipe sizes smaller and larger than the run's own
                // (4 KiB, the default 64 KiB, 128 KiB, 1 MiB), and each
                // other of the run's own.
                std::vector<std::uint64_t> others = {
                    value_of(c) - 1, value_of(c) + 1, 0,      1,      2,      3, 4, 9, 15, 1030, 1033, 4096,
                    65536,           131072,          262144, 524288, 1048576};
                others.push_back(std::uint64_t{1} << 32 | value_of(c));
                others.push_back(std::uint64_t{0xffffffff} << 32 | value_of(c));
                for (const std::uint64_t other : others) {
                    arguments probe = right;
                    probe.at(at) = other;
                    EXPECT_EQ(decide(program, arch.audit_arch, number, probe), expected(arch, call.number, probe))
                        << "argument " << at << " at " << other;
                }
                for (std::size_t elsewhere = 0; elsewhere < 6; ++elsewhere) {
                    arguments probe = right;
                    probe.at(at) = 0;
                    probe.at(elsewhere) = value_of(c);
                    EXPECT_EQ(decide(program, arch.audit_arch, number, probe), expected(arch, call.number, probe))
                        << "argument " << at << "'s value in argument " << elsewhere;
                }
            }
        }
    }
}

// The filters as generated name the process's own ID and the relay's
// descriptors by stand-ins that no process and no descriptor can have:
// until the program puts its own in, tgkill reaches no process, and the
// rules for the relay (all that a run without one ever has) no descriptor,
// not even the highest a process may hold. Each is put in every place the
// tables check it, and nowhere else.
TEST(sandbox_filters, reach_only_the_process_and_relay_put_in)
{
    struct stand_in {
        const char* what;
        std::uint64_t in_tables;
        std::uint64_t in_filter;
        std::uint32_t put;
        std::vector<std::uint64_t> before; // values refused before it is put in
    };
    const stand_in stand_ins[] = {
        {"the process", self, generated_pid, test_pid, {1, test_pid, 4194303}},
        {"the relay's read end", relay_in, generated_relay_read, test_relay_read, {3, 4, 5, 1023, 0x7fffffbf}},
        {"the relay's write end", relay_out, generated_relay_write, test_relay_write, {3, 4, 5, 1023, 0x7fffffbf}},
    };
    for (const architecture& arch : architectures) {
        const sandbox_filter* filter = filter_for(arch);
        ASSERT_NE(filter, nullptr);
        const std::vector<sock_filter> as_generated(filter->program, filter->program + filter->length);
        for (const stand_in& who : stand_ins) {
            CASE_TRACE(std::string(arch.name) + ", " + who.what);
            std::size_t checks_of_it = 0;
            for (std::size_t i = 0; i < arch.allowed_count; ++i) {
                for (const check& c : arch.allowed[i].checks) {
                    checks_of_it += c.argument >= 0 && c.value == who.in_tables ? 1 : 0;
                }
            }
            ASSERT_GT(checks_of_it, 0u);
            std::vector<sock_filter> program = as_generated;
            ASSERT_EQ(put_stand_in(program.data(), program.size(), who.in_filter, who.put), checks_of_it);
            std::size_t changed = 0;
            for (std::size_t at = 0; at < program.size(); ++at) {
                changed += std::memcmp(&program[at], &as_generated[at], sizeof program[at]) != 0 ? 1 : 0;
            }
            EXPECT_EQ(changed, checks_of_it);
            for (std::size_t i = 0; i < arch.allowed_count; ++i) {
                const allowed_call& call = arch.allowed[i];
                const bool names_it = std::any_of(call.checks.begin(), call.checks.end(), [&](const check& c) {
                    return c.argument >= 0 && c.value == who.in_tables;
                });
                if (!names_it) {
                    continue;
                }
                for (const std::uint64_t value : who.before) {
                    arguments args{};
                    for (const check& c : call.checks) {
                        if (c.argument >= 0) {
                            args.at(static_cast<std::size_t>(c.argument)) =
                                c.value == who.in_tables ? value : value_of(c);
                        }
                    }
                    if (who.in_tables == self) {
                        args.at(1) = value; // tgkill's thread: the process's one
                    }
                    EXPECT_EQ(decide(as_generated, arch.audit_arch, static_cast<std::uint32_t>(call.number), args),
                              expected_without(arch, call.number, args, who.in_tables))
                        << call.name << " with " << value << " before it is put in";
                }
            }
        }
    }
}

// A call made with another architecture's numbers: a 32-bit call on
// x86-64 (int 0x80), an x32 call (its numbers have bit 30 set), or any
// architecture the filter is not for. Its number may well be one the list
// allows on the filter's own architecture.
TEST(sandbox_filters, refuse_calls_of_another_architecture)
{
    const std::uint32_t others[] = {AUDIT_ARCH_X86_64, AUDIT_ARCH_I386,    AUDIT_ARCH_AARCH64,
                                    AUDIT_ARCH_ARM,    AUDIT_ARCH_PPC64LE, AUDIT_ARCH_RISCV64};
    for (const architecture& arch : architectures) {
        CASE_TRACE(arch.name);
        const sandbox_filter* filter = filter_for(arch);
        ASSERT_NE(filter, nullptr);
        const std::vector<sock_filter> program = installed(*filter);
        for (const std::uint32_t other : others) {
            if (other == arch.audit_arch) {
                continue;
            }
            for (std::uint32_t number = 0; number < 512; ++number) {
                EXPECT_EQ(decide(program, other, number), refused)
                    << "arch " << std::hex << other << ", call " << number;
            }
        }
    }
    const sandbox_filter* x86_64 = filter_for(architectures[0]);
    ASSERT_NE(x86_64, nullptr);
    const std::vector<sock_filter> program = installed(*x86_64);
    constexpr std::uint32_t x32_bit = 0x40000000;
    for (const allowed_call& call : x86_64_allowed) {
        arguments args{};
        for (const check& c : call.checks) {
            if (c.argument >= 0) {
                args.at(static_cast<std::size_t>(c.argument)) = value_of(c);
            }
        }
        EXPECT_EQ(decide(program, AUDIT_ARCH_X86_64, x32_bit | static_cast<std::uint32_t>(call.number), args), refused)
            << "x32 " << call.name;
    }
    // x32's own numbers for read, write and splice (512 up are its
    // special ones).
    for (const std::uint32_t number : {x32_bit | 0u, x32_bit | 1u, x32_bit | 275u, x32_bit | 512u, x32_bit | 547u}) {
        EXPECT_EQ(decide(program, AUDIT_ARCH_X86_64, number), refused) << "x32 call " << (number & ~x32_bit);
    }
}

// The interpreter itself refuses what the kernel would: without that, a
// broken program could pass the tests above by luck.
TEST(sandbox_filters, the_interpreter_refuses_a_program_that_runs_off)
{
    const sock_filter loads_past_the_data[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, sizeof(seccomp_data)),
                                               BPF_STMT(BPF_RET | BPF_K, allow)};
    const sock_filter jumps_past_the_end[] = {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 5)};
    const sock_filter never_returns[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0)};
    const sock_filter unknown[] = {BPF_STMT(BPF_LD | BPF_W | BPF_IND, 0), BPF_STMT(BPF_RET | BPF_K, allow)};
    const sock_filter returns[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4), BPF_STMT(BPF_RET | BPF_A, 0)};
    const seccomp_data call{1, AUDIT_ARCH_X86_64, 0, {}};
    EXPECT_EQ(run_filter(loads_past_the_data, std::size(loads_past_the_data), call), std::nullopt);
    EXPECT_EQ(run_filter(jumps_past_the_end, std::size(jumps_past_the_end), call), std::nullopt);
    EXPECT_EQ(run_filter(never_returns, std::size(never_returns), call), std::nullopt);
    EXPECT_EQ(run_filter(unknown, std::size(unknown), call), std::nullopt);
    EXPECT_EQ(run_filter(returns, std::size(returns), call), AUDIT_ARCH_X86_64);
}

} // namespace
