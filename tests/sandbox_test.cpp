// The generated seccomp filters, every architecture's, checked on any
// machine: each program is run through a classic BPF interpreter that
// does what the kernel's seccomp does, over the call numbers of its
// architecture, taken from the kernel's own tables (not from libseccomp,
// which made the filters). The filter in force in the running program is
// checked from outside by the program's tests (its escapes are refused).
#include "sandbox_filters.h"

#include <linux/seccomp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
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
const std::uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;

struct named_call {
    const char* name;
    int number;
};

// A call that the filter allows: always, or only with one argument at one
// value.
struct allowed_call {
    const char* name;
    int number;
    int argument; // -1: any arguments
    std::uint64_t value;
};

constexpr int any = -1;
constexpr std::uint64_t sigabrt = 6;
constexpr std::uint64_t getpipe = 1032; // F_GETPIPE_SZ
constexpr std::uint64_t setpipe = 1031; // F_SETPIPE_SZ

// The numbers from the kernel's tables: arch/x86/entry/syscalls/
// syscall_64.tbl and syscall_32.tbl, include/uapi/asm-generic/unistd.h
// for aarch64. What each architecture's run may call, stated here on its
// own rather than read from the list the filters were made from.
const allowed_call x86_64_allowed[] = {
    {"read", 0, any, 0},       {"write", 1, any, 0},           {"splice", 275, any, 0},
    {"poll", 7, any, 0},       {"lseek", 8, any, 0},           {"close", 3, any, 0},
    {"fcntl", 72, 1, getpipe}, {"fcntl", 72, 1, setpipe},      {"exit_group", 231, any, 0},
    {"writev", 20, 0, 2},      {"rt_sigprocmask", 14, any, 0}, {"rt_sigaction", 13, 0, sigabrt},
    {"getpid", 39, any, 0},    {"gettid", 186, any, 0},        {"tgkill", 234, 2, sigabrt},
};
const allowed_call i386_allowed[] = {
    {"read", 3, any, 0},
    {"write", 4, any, 0},
    {"splice", 313, any, 0},
    {"poll", 168, any, 0},
    {"_llseek", 140, any, 0},
    {"close", 6, any, 0},
    {"fcntl64", 221, 1, getpipe},
    {"fcntl64", 221, 1, setpipe},
    {"exit_group", 252, any, 0},
    {"writev", 146, 0, 2},
    {"rt_sigprocmask", 175, any, 0},
    {"rt_sigaction", 174, 0, sigabrt},
    {"getpid", 20, any, 0},
    {"gettid", 224, any, 0},
    {"tgkill", 270, 2, sigabrt},
};
const allowed_call aarch64_allowed[] = {
    {"read", 63, any, 0},      {"write", 64, any, 0},           {"splice", 76, any, 0},
    {"ppoll", 73, any, 0},     {"lseek", 62, any, 0},           {"close", 57, any, 0},
    {"fcntl", 25, 1, getpipe}, {"fcntl", 25, 1, setpipe},       {"exit_group", 94, any, 0},
    {"writev", 66, 0, 2},      {"rt_sigprocmask", 135, any, 0}, {"rt_sigaction", 134, 0, sigabrt},
    {"getpid", 172, any, 0},   {"gettid", 178, any, 0},         {"tgkill", 131, 2, sigabrt},
};

// What a taken-over program would reach for first.
const named_call x86_64_refused[] = {
    {"open", 2},          {"openat", 257}, {"socket", 41}, {"connect", 42},  {"clone", 56},   {"fork", 57},
    {"vfork", 58},        {"execve", 59},  {"mmap", 9},    {"mprotect", 10}, {"ptrace", 101}, {"prctl", 157},
    {"rt_sigreturn", 15}, {"exit", 60},    {"ppoll", 271}, {"kill", 62},     {"tkill", 200},  {"restart_syscall", 219},
};
const named_call i386_refused[] = {
    {"open", 5},    {"openat", 295}, {"socket", 359},    {"socketcall", 102},    {"connect", 362}, {"clone", 120},
    {"fork", 2},    {"vfork", 190},  {"execve", 11},     {"mmap", 90},           {"mmap2", 192},   {"mprotect", 125},
    {"ptrace", 26}, {"prctl", 172},  {"sigreturn", 119}, {"rt_sigreturn", 173},  {"exit", 1},      {"lseek", 19},
    {"ppoll", 309}, {"fcntl", 55},   {"kill", 37},       {"restart_syscall", 0},
};
const named_call aarch64_refused[] = {
    {"openat", 56}, {"socket", 198},   {"connect", 203},         {"clone", 220}, {"execve", 221},
    {"mmap", 222},  {"mprotect", 226}, {"ptrace", 117},          {"prctl", 167}, {"rt_sigreturn", 139},
    {"exit", 93},   {"kill", 129},     {"restart_syscall", 128},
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

std::optional<std::uint32_t> decide(const sandbox_filter& filter, std::uint32_t audit_arch, std::uint32_t number,
                                    const std::array<std::uint64_t, 6>& arguments = {})
{
    seccomp_data call{};
    call.nr = static_cast<int>(number);
    call.arch = audit_arch;
    call.instruction_pointer = 0x401000;
    std::copy(arguments.begin(), arguments.end(), std::begin(call.args));
    return run_filter(filter.program, filter.length, call);
}

// The numbers that `arch` allows whatever their arguments.
std::set<std::uint32_t> allowed_numbers(const architecture& arch)
{
    std::set<std::uint32_t> numbers;
    for (std::size_t i = 0; i < arch.allowed_count; ++i) {
        if (arch.allowed[i].argument == any) {
            numbers.insert(static_cast<std::uint32_t>(arch.allowed[i].number));
        }
    }
    return numbers;
}

// Whether another rule of `arch` allows the call with that argument.
bool allowed_with(const architecture& arch, int number, int argument, std::uint64_t value)
{
    for (std::size_t i = 0; i < arch.allowed_count; ++i) {
        const allowed_call& call = arch.allowed[i];
        if (call.number == number && call.argument == argument && call.value == value) {
            return true;
        }
    }
    return false;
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
// and a few far beyond: the listed calls are allowed, all else refused
// with EPERM, never killed, and the program never runs off.
TEST(sandbox_filters, allow_the_list_and_refuse_every_other_call)
{
    for (const architecture& arch : architectures) {
        SCOPED_TRACE(arch.name);
        const sandbox_filter* filter = filter_for(arch);
        ASSERT_NE(filter, nullptr);
        const std::set<std::uint32_t> allowed = allowed_numbers(arch);
        EXPECT_GE(allowed.size(), 10u);
        for (std::uint32_t number = 0; number < 1024; ++number) {
            EXPECT_EQ(decide(*filter, arch.audit_arch, number), allowed.count(number) == 1 ? allow : refuse)
                << "call " << number;
        }
        for (const std::uint32_t number : {0x3fffffffu, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
            EXPECT_EQ(decide(*filter, arch.audit_arch, number), refuse) << "call " << number;
        }
        for (std::size_t i = 0; i < arch.refused_count; ++i) {
            EXPECT_EQ(decide(*filter, arch.audit_arch, static_cast<std::uint32_t>(arch.refused[i].number)), refuse)
                << arch.refused[i].name;
        }
    }
}

// A call allowed for one value of one argument: allowed with that value
// whatever the other arguments hold, refused with any other value (the
// values next to it, another signal or descriptor or command, the same
// low 32 bits under a set high half on a 64-bit architecture) and with the
// value in another argument only.
TEST(sandbox_filters, check_the_one_argument_that_settles_a_call)
{
    for (const architecture& arch : architectures) {
        const sandbox_filter* filter = filter_for(arch);
        ASSERT_NE(filter, nullptr);
        for (std::size_t i = 0; i < arch.allowed_count; ++i) {
            const allowed_call& call = arch.allowed[i];
            if (call.argument == any) {
                continue;
            }
            SCOPED_TRACE(std::string(arch.name) + " " + call.name);
            const auto number = static_cast<std::uint32_t>(call.number);
            const auto at = static_cast<std::size_t>(call.argument);
            std::array<std::uint64_t, 6> arguments{};
            arguments.at(at) = call.value;
            EXPECT_EQ(decide(*filter, arch.audit_arch, number, arguments), allow);
            arguments = {1, 2, 3, 4, 5, 0xffffffffffffffffu};
            arguments.at(at) = call.value;
            EXPECT_EQ(decide(*filter, arch.audit_arch, number, arguments), allow);
            // SIGKILL, standard output, F_SETFL, F_DUPFD and their kin.
            std::vector<std::uint64_t> others = {call.value - 1, call.value + 1, 0, 1, 4, 9, 15, 1030, 1033};
            if (arch.audit_arch != AUDIT_ARCH_I386) {
                others.push_back(call.value | std::uint64_t{1} << 32);
                others.push_back(call.value | std::uint64_t{0xffffffff} << 32);
            }
            for (const std::uint64_t other : others) {
                if (other == call.value || allowed_with(arch, call.number, call.argument, other)) {
                    continue;
                }
                arguments = {};
                arguments.at(at) = other;
                EXPECT_EQ(decide(*filter, arch.audit_arch, number, arguments), refuse) << "value " << other;
            }
            for (std::size_t elsewhere = 0; elsewhere < 6; ++elsewhere) {
                if (elsewhere != at && !allowed_with(arch, call.number, call.argument, 0)) {
                    arguments = {};
                    arguments.at(elsewhere) = call.value;
                    EXPECT_EQ(decide(*filter, arch.audit_arch, number, arguments), refuse)
                        << "the value in argument " << elsewhere;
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
        SCOPED_TRACE(arch.name);
        const sandbox_filter* filter = filter_for(arch);
        ASSERT_NE(filter, nullptr);
        for (const std::uint32_t other : others) {
            if (other == arch.audit_arch) {
                continue;
            }
            for (std::uint32_t number = 0; number < 512; ++number) {
                EXPECT_EQ(decide(*filter, other, number), refuse)
                    << "arch " << std::hex << other << ", call " << number;
            }
        }
    }
    const sandbox_filter* x86_64 = filter_for(architectures[0]);
    ASSERT_NE(x86_64, nullptr);
    constexpr std::uint32_t x32_bit = 0x40000000;
    for (const allowed_call& call : x86_64_allowed) {
        std::array<std::uint64_t, 6> arguments{};
        if (call.argument != any) {
            arguments.at(static_cast<std::size_t>(call.argument)) = call.value;
        }
        EXPECT_EQ(decide(*x86_64, AUDIT_ARCH_X86_64, x32_bit | static_cast<std::uint32_t>(call.number), arguments),
                  refuse)
            << "x32 " << call.name;
    }
    // x32's own numbers for read, write and splice (512 up are its
    // special ones).
    for (const std::uint32_t number : {x32_bit | 0u, x32_bit | 1u, x32_bit | 275u, x32_bit | 512u, x32_bit | 547u}) {
        EXPECT_EQ(decide(*x86_64, AUDIT_ARCH_X86_64, number), refuse) << "x32 call " << (number & ~x32_bit);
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
