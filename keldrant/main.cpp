// keldrant: the administrator's key tool. Generates the SM2 key pair, signs a BMC boot count with a
// chip identifier, and verifies such a signature.

#include "common/flags.hpp"
#include "keldrant/sm2.hpp"

#include <exception>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view helpText =
    "########## 管理工具 ##########\n"
    "\n"
    "生成 SM2 密钥对: \n"
    "keldrant.exe gen-key -o filename\n"
    "filename 是输出文件名前缀，生成的私钥和公钥文件将分别为 filename_priv.pem 和 filename_pub.pem\n"
    "\n"
    "生成用户签名: \n"
    "keldrant.exe sign -priv priv.pem -id chipid -boot bmc_boot_count\n"
    "priv.pem 是私钥文件，chipid 是芯片ID，bmc_boot_count 是 BMC 启动次数\n"
    "生成的签名将以 Base64 编码输出\n"
    "例如：\n"
    "keldrant.exe sign -priv priv.pem -id chipid -boot 69\n"
    "这将使用 priv.pem 中的私钥对 chipid 和 bmc_boot_count 进行签名，生成的签名将以 Base64 编码输出\n"
    "注意：bmc_boot_count 是 BMC 启动次数，必须是一个大于等于0的整数\n"
    "\n"
    "验证用户签名: \n"
    "keldrant.exe verify -pub pub.pem -id chipid -boot bmc_boot_count -sig signature\n"
    "pub.pem 是公钥文件，chipid 是芯片ID，bmc_boot_count 是 BMC 启动次数，signature 是 Base64 编码的签名\n"
    "例如：\n"
    "keldrant.exe verify -pub pub.pem -id chipid -boot 69 -sig signature\n"
    "这将使用 pub.pem 中的公钥验证 chipid 和 bmc_boot_count 的签名\n"
    "注意：bmc_boot_count 是 BMC 启动次数，必须是一个大于等于0的整数\n"
    "如果验证成功，将输出 '签名验证成功'\n"
    "如果验证失败，将输出 '签名验证失败'\n"
    "\n";

constexpr char bootUsage[] = "BMC 启动次数, 必须是一个大于等于0的整数";

void help() { std::cout << helpText << std::flush; }

// -1 to go on; otherwise the exit status the parser's outcome calls for.
int parse(flags::FlagSet& set, const std::vector<std::string>& args) {
    switch (set.TryParse(args, std::cerr)) {
    case flags::Outcome::ok: return -1;
    case flags::Outcome::help: return 0;
    case flags::Outcome::error: return 2;
    }
    return 2;
}

// Standard output first, so the detailed file line precedes the failure line when both streams
// share one terminal or file. What the operation printed is its result (a signature, the verdict, the
// key file names): when it cannot be written, a caller capturing it would take an empty text for
// success, so a failed write fails the operation.
// gen-key prints its result itself and has dealt with a failure to print it (printedIsTheResult false).
int finish(keldrant::Status status, const char* prefix, bool printedIsTheResult = true) {
    if (auto printed = keldrant::flushOutput(std::cout); !printed && status && printedIsTheResult) status = printed;
    if (status) return 0;
    std::cerr << prefix << ' ' << status.error().message() << '\n' << std::flush;
    return 1;
}

int missing(const char* line) {
    std::cerr << line << '\n' << std::flush;
    return 1;
}

int genKeyCommand(const std::vector<std::string>& args) {
    flags::FlagSet set("gen-key");
    std::string* out = set.String("o", "admin", "输出文件名前缀");
    if (int status = parse(set, args); status >= 0) return status;
    return finish(keldrant::genKey(*out, std::cout, std::cerr), "生成密钥失败:", false);
}

int signCommand(const std::vector<std::string>& args) {
    flags::FlagSet set("sign");
    std::string* privFile = set.String("priv", "", "私钥文件");
    std::string* id = set.String("id", "", "芯片ID");
    std::uint64_t* boot = set.Uint("boot", 0, bootUsage);
    if (int status = parse(set, args); status >= 0) return status;
    if (privFile->empty() || id->empty()) return missing("参数缺失: -priv 和 -id 必须指定");
    return finish(keldrant::signID(*privFile, *id, *boot, std::cout), "签名失败:");
}

int verifyCommand(const std::vector<std::string>& args) {
    flags::FlagSet set("verify");
    std::string* pubFile = set.String("pub", "", "公钥文件");
    std::string* id = set.String("id", "", "芯片ID");
    std::uint64_t* boot = set.Uint("boot", 0, bootUsage);
    std::string* sigBase64 = set.String("sig", "", "Base64 编码的签名");
    if (int status = parse(set, args); status >= 0) return status;
    if (pubFile->empty() || id->empty() || sigBase64->empty()) return missing("参数缺失: -pub, -id 和 -sig 必须指定");
    return finish(keldrant::verifyID(*pubFile, *id, *sigBase64, *boot, std::cout), "验证失败:");
}

using Command = int (*)(const std::vector<std::string>&);

// Memory that runs out, or a library that throws, fails the sub-command like any other failure: one line
// behind its prefix and status 1, never an abort. Files being written are removed on the way out.
int guarded(Command command, const std::vector<std::string>& args, const char* prefix) {
    try {
        return command(args);
    } catch (const std::exception& e) {
        std::cerr << prefix << ' ' << e.what() << '\n' << std::flush;
    } catch (...) {
        std::cerr << prefix << " unknown exception\n" << std::flush;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        help();
        return 1;
    }
    const std::string_view word = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (word == "gen-key") return guarded(genKeyCommand, args, "生成密钥失败:");
    if (word == "sign") return guarded(signCommand, args, "签名失败:");
    if (word == "verify") return guarded(verifyCommand, args, "验证失败:");
    help();
    return 1;
}
