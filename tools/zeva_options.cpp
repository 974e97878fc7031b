#include "zeva_options.h"

#include <getopt.h>

#include <cstdio>

namespace zeva {
namespace {

const char *const package_version = KELVANE_VERSION;

const char *const usage_text =
    "usage: zeva [OPTION]... COMMAND\n"
    "Use signature pads through the signature-pad access module.\n"
    "\n"
    "Commands:\n"
    "  list           list the pads that can be reached, with their paths\n"
    "  info           show every information code of a pad\n"
    "  capture        print the pen and button events of a signature until the pen is lifted\n"
    "                 on a button (or Ctrl-C), then draw the strokes into a picture\n"
    "  show FILE      show an image file (BMP) on the pad's display\n"
    "  clear          clear the pad's display\n"
    "\n"
    "Options:\n"
    "  -p, --pad PATH       use the pad with this path (as `list` prints it); default: the first\n"
    "  -o, --output FILE    capture into FILE, PNG if it ends in .png, else SVG\n"
    "                       (default: signature.svg)\n"
    "  -j, --json           list and info: print JSON for scripts\n"
    "  -s, --simulated      load the module's simulated form, whose built-in pad signs by itself\n"
    "  -m, --module FILE    load this module file\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on a failure (no pad, the pad gone, a file that cannot be read\n"
    "or written), 2 on a usage error.\n";

int usage_error(const char *what) {
    std::fprintf(stderr, "zeva: %s\nTry 'zeva --help' for more information.\n", what);
    return exit_usage;
}

}  // namespace

int parse(int argc, char **argv, options &opts) {
    static const option long_options[] = {
        {"pad", required_argument, nullptr, 'p'},    {"output", required_argument, nullptr, 'o'},
        {"json", no_argument, nullptr, 'j'},         {"simulated", no_argument, nullptr, 's'},
        {"module", required_argument, nullptr, 'm'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0}};
    opterr = 0;  // the messages are our own
    for (;;) {
        const int choice = getopt_long(argc, argv, ":p:o:jsm:hV", long_options, nullptr);
        if (choice == -1) {
            break;
        }
        switch (choice) {
            case 'p':
                opts.pad = optarg;
                break;
            case 'o':
                opts.output = optarg;
                break;
            case 'j':
                opts.json = true;
                break;
            case 's':
                opts.simulated = true;
                break;
            case 'm':
                opts.module = optarg;
                break;
            case 'h':
                std::fputs(usage_text, stdout);
                return exit_ok;
            case 'V':
                std::printf("zeva %s\n", package_version);
                return exit_ok;
            case ':': {
                const std::string what =
                    "option '" + std::string(argv[optind - 1]) + "' needs an argument";
                return usage_error(what.c_str());
            }
            default: {
                const std::string what = "unknown option '" + std::string(argv[optind - 1]) + "'";
                return usage_error(what.c_str());
            }
        }
    }
    if (optind >= argc) {
        return usage_error("no command given");
    }
    opts.command = argv[optind++];
    const bool takes_file = opts.command == "show";
    if (opts.command != "list" && opts.command != "info" && opts.command != "capture" &&
        !takes_file && opts.command != "clear") {
        const std::string what = "unknown command '" + opts.command + "'";
        return usage_error(what.c_str());
    }
    if (takes_file) {
        if (optind >= argc) {
            return usage_error("show needs the image file");
        }
        opts.file = argv[optind++];
    }
    if (optind < argc) {
        const std::string what = "unexpected argument '" + std::string(argv[optind]) + "'";
        return usage_error(what.c_str());
    }
    if (opts.json && opts.command != "list" && opts.command != "info") {
        return usage_error("--json is for list and info");
    }
    return -1;
}

}  // namespace zeva
