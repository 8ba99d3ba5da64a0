// Generates src/sandbox_filters.h and src/sandbox_filters.pfc: the seccomp
// filter of src/sandbox_calls.h, built by libseccomp for each architecture
// the program runs on and exported as a classic BPF program, which the
// program installs itself; and the same filters in libseccomp's readable
// form, for review. Built only where libseccomp is found; the program and
// its tests need only the generated file.
//
// Usage: make_sandbox_filters HEADER PFC
//
// What every filter decides: a call of the list, for this architecture
// and with the arguments its rule checks, is allowed; any other call, and a
// call made with another architecture's numbers (x32's on x86-64 among
// them), fails with EPERM. Nothing is killed.
#include <seccomp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/filter.h>
#include <string>

#include "sandbox_calls.h"

namespace {

struct architecture {
    const char* name; // as in the generated names: sandbox_filter_NAME
    std::uint32_t token;
    const char* audit_arch; // its AUDIT_ARCH_ constant in <linux/audit.h>
    unsigned bit;           // its bit in sandbox_call::architectures
};

const architecture architectures[] = {
    {"x86_64", SCMP_ARCH_X86_64, "AUDIT_ARCH_X86_64", sandbox_x86_64},
    {"i386", SCMP_ARCH_X86, "AUDIT_ARCH_I386", sandbox_i386},
    {"aarch64", SCMP_ARCH_AARCH64, "AUDIT_ARCH_AARCH64", sandbox_aarch64},
};

// What one of libseccomp's exports wrote: it writes to a descriptor.
bool export_filter(scmp_filter_ctx filter, bool readable, std::string& text)
{
    std::FILE* scratch = std::tmpfile();
    if (scratch == nullptr) {
        return false;
    }
    const int error =
        readable ? seccomp_export_pfc(filter, fileno(scratch)) : seccomp_export_bpf(filter, fileno(scratch));
    bool done = error == 0 && std::fseek(scratch, 0, SEEK_SET) == 0;
    char chunk[4096];
    std::size_t got = 0;
    while (done && (got = std::fread(chunk, 1, sizeof chunk, scratch)) > 0) {
        text.append(chunk, got);
    }
    done = done && std::ferror(scratch) == 0;
    (void)std::fclose(scratch);
    return done;
}

// The filter for one architecture, or nullptr with a message.
scmp_filter_ctx build_filter(const architecture& arch)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) {
        (void)std::fprintf(stderr, "make_sandbox_filters: seccomp_init failed\n");
        return nullptr;
    }
    // A filter starts with the build machine's architecture; it is made for
    // the target's alone.
    bool ready = arch.token == seccomp_arch_native() ||
                 (seccomp_arch_add(filter, arch.token) == 0 && seccomp_arch_remove(filter, SCMP_ARCH_NATIVE) == 0);
    ready = ready && seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(EPERM)) == 0;
    for (const sandbox_call& call : sandbox_allowed_calls) {
        if (!ready || (call.architectures & arch.bit) == 0) {
            continue;
        }
        if (seccomp_syscall_resolve_name_arch(arch.token, call.name) < 0) {
            (void)std::fprintf(stderr, "make_sandbox_filters: %s has no call %s\n", arch.name, call.name);
            ready = false;
            continue;
        }
        // Rules name calls by the build machine's numbers (or libseccomp's
        // own for a call it lacks); libseccomp turns them into the
        // target's by name.
        const int number = seccomp_syscall_resolve_name(call.name);
        scmp_arg_cmp checks[sandbox_max_checks];
        unsigned count = 0;
        for (const sandbox_check& check : call.checks) {
            if (check.argument != sandbox_unchecked) {
                checks[count++] = SCMP_CMP(static_cast<unsigned>(check.argument), SCMP_CMP_EQ, check.value);
            }
        }
        // Every check must hold.
        const int error = seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, number, count, checks);
        if (error != 0) {
            (void)std::fprintf(stderr, "make_sandbox_filters: %s on %s: %s\n", call.name, arch.name,
                               std::strerror(-error));
            ready = false;
        }
    }
    if (!ready) {
        seccomp_release(filter);
        return nullptr;
    }
    return filter;
}

bool write_file(const char* path, const std::string& text)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        (void)std::fprintf(stderr, "make_sandbox_filters: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written) {
        (void)std::fprintf(stderr, "make_sandbox_filters: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

std::string instruction(const sock_filter& op)
{
    char line[64];
    (void)std::snprintf(line, sizeof line, "    {0x%02x, %u, %u, 0x%08x},\n", op.code, op.jt, op.jf, op.k);
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: make_sandbox_filters HEADER PFC\n");
        return 2;
    }
    const scmp_version* version = seccomp_version();
    char made_by[160];
    (void)std::snprintf(made_by, sizeof made_by,
                        "from src/sandbox_calls.h by tools/make_sandbox_filters.cpp, libseccomp %u.%u.%u",
                        version->major, version->minor, version->micro);
    const std::string command = "cmake --workflow --preset filters";

    std::string header = "// Generated by `" + command + "`; do not edit.\n// Made " + made_by +
                         ".\n// The same filters in readable form: sandbox_filters.pfc.\n"
                         "//\n"
                         "// For each architecture, the seccomp filter of the calls in sandbox_calls.h, as a\n"
                         "// classic BPF program for prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER).\n"
                         "#pragma once\n\n"
                         "#include <cstddef>\n#include <cstdint>\n#include <iterator>\n"
                         "#include <linux/audit.h>\n#include <linux/filter.h>\n\n"
                         "// clang-format off\n";
    std::string pfc = "# Generated by `" + command + "`; do not edit.\n# Made " + made_by + ".\n";
    char digest[160];
    (void)std::snprintf(digest, sizeof digest,
                        "// The digest of the list it was made from.\n"
                        "inline constexpr std::uint64_t sandbox_filters_made_from = 0x%016llxu;\n",
                        static_cast<unsigned long long>(sandbox_calls_digest()));
    header += std::string("\n") + digest +
              "\n// A call the list names, by its number on one architecture.\n"
              "struct sandbox_call_number {\n    const char* name;\n    int number;\n};\n";
    std::string table = "struct sandbox_filter {\n    const char* name;\n    std::uint32_t audit_arch;\n"
                        "    const sock_filter* program;\n    std::size_t length;\n"
                        "    const sandbox_call_number* calls;\n    std::size_t call_count;\n};\n\n"
                        "inline constexpr sandbox_filter sandbox_filters[] = {\n";
    for (const architecture& arch : architectures) {
        scmp_filter_ctx filter = build_filter(arch);
        if (filter == nullptr) {
            return 1;
        }
        std::string bpf;
        std::string readable;
        const bool exported = export_filter(filter, false, bpf) && export_filter(filter, true, readable);
        seccomp_release(filter);
        if (!exported || bpf.empty() || bpf.size() % sizeof(sock_filter) != 0) {
            (void)std::fprintf(stderr, "make_sandbox_filters: exporting the %s filter failed\n", arch.name);
            return 1;
        }
        header += "\ninline constexpr sock_filter sandbox_filter_" + std::string(arch.name) + "[] = {\n";
        for (std::size_t at = 0; at < bpf.size(); at += sizeof(sock_filter)) {
            sock_filter op{};
            std::memcpy(&op, bpf.data() + at, sizeof op);
            header += instruction(op);
        }
        header += "};\n";
        header += "\ninline constexpr sandbox_call_number sandbox_calls_" + std::string(arch.name) + "[] = {\n";
        std::string listed;
        for (const sandbox_call& call : sandbox_allowed_calls) {
            const std::string entry = "{\"" + std::string(call.name) + "\", " +
                                      std::to_string(seccomp_syscall_resolve_name_arch(arch.token, call.name)) + "},";
            if ((call.architectures & arch.bit) != 0 && listed.find(entry) == std::string::npos) {
                listed += entry;
                header += "    " + entry + "\n";
            }
        }
        header += "};\n";
        table += "    {\"" + std::string(arch.name) + "\", " + arch.audit_arch + ", sandbox_filter_" + arch.name +
                 ", std::size(sandbox_filter_" + arch.name + "), sandbox_calls_" + arch.name +
                 ", std::size(sandbox_calls_" + arch.name + ")},\n";
        pfc += "\n# " + std::string(arch.name) + "\n" + readable;
    }
    header += "\n" + table + "};\n// clang-format on\n";
    return write_file(argv[1], header) && write_file(argv[2], pfc) ? 0 : 1;
}
