// brenmoor-rpc-keys: the keys that let programs into a simulation's request/reply server, as the
// user keeps them: the list of the clients' own keys the engine lets in, a program's own key, and
// the secret, which it renews. Every file is the user's alone (mode 600); the files are those of
// BRENMOOR_RPC_SECRET, else ~/.config/brenmoor.
#include "platform/ProgramUsage.h"
#include "platform/SysInfo.h"
#include "varnel/RpcSecret.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Printed for a command line that main cannot match, and handed to CheckProgramOptions for its own
// use.
constexpr const char kUsage[] =
    "usage: brenmoor-rpc-keys <command> [<argument>...]\n"
    "  the keys that let programs into a simulation's request/reply server (the files of\n"
    "  BRENMOOR_RPC_SECRET, else ~/.config/brenmoor/rpc.secret and the files beside it):\n"
    "  list                      the programs whose own keys the engine lets in\n"
    "  show <program>            a program's key line for the engine's list (its key is made when it\n"
    "                            has none), and the engine's key that a program elsewhere needs\n"
    "  allow <key> [<name>]      lets a program in by its public key (a line of another's show)\n"
    "  remove <program or key>   shuts a program out (a running engine at once)\n"
    "  renew                     makes a new secret: every copy of the old one is shut out\n";

// Lets a command print its reason and leave in one statement. The status 1 means a command that
// could not be done, apart from main's 2 for a wrong command line.
int Fail(const std::string& text) {
    printf("%s\n", text.c_str());
    return 1;
}

// The list's path is derived from the secret's path, as in Allow and Remove, so all three work on
// the same file.
int List(const std::string& secret) {
    const std::string path = RpcClientsPath(secret);
    std::vector<SRpcAllowedKey> keys;
    std::vector<std::string> skipped;
    std::string why;
    const RpcSecretState state = ReadRpcAllowedKeys(path, &keys, &why, &skipped);
    // Only an unusable list ends the command. Any other state goes on, and a list without keys
    // prints "none".
    if (state == RpcSecretState::Unusable) return Fail("The list " + path + " cannot be used: " + why + ".");
    printf("Programs let in by their own keys (%s):\n", path.c_str());
    for (const SRpcAllowedKey& k : keys) printf("  %s %s\n", k.text, k.name.c_str());
    if (keys.empty()) printf("  none\n");
    // Lines the reader left out are shown too, so that a user can see why a program on the list is
    // not let in.
    for (const std::string& line : skipped) printf("  (%s: left out)\n", line.c_str());
    SRpcKeys shared;
    // Programs holding the shared secret get in without a line on the list, so the list alone
    // would not tell the whole story. When the secret cannot be read the sentence is left out and
    // the command still succeeds.
    if (LoadRpcKeys(secret, &shared, &why) == RpcSecretState::Read) {
        printf("and every program that holds a copy of the secret %s.\n", secret.c_str());
    }
    return 0;
}

// More than a display: a program without a key gets one made here, so running it can create a
// file.
int Show(const std::string& secret, const std::string& program) {
    // The name goes into the key file's path, so it is checked before that path is built.
    if (!IsRpcProgramName(program)) return Fail("\"" + program + "\" is no program's name (letters, digits, . - _).");
    const std::string path = RpcClientKeyPath(secret, program);
    SRpcClientKey key;
    std::string why;
    const RpcSecretState state = LoadOrMakeRpcClientKey(path, program, &key, &why);
    // Both a key found and a key just made are good results; anything else stops before
    // key.publicKey is printed.
    if (state != RpcSecretState::Read && state != RpcSecretState::Made) {
        return Fail("The key of " + program + " (" + path + ") cannot be used: " + why + ".");
    }
    if (state == RpcSecretState::Made) printf("Made the key of %s in %s (mode 600).\n", program.c_str(), path.c_str());
    // The second output line is the key, a space and program@computer. For neuronprobe on a
    // machine called lab it ends in "neuronprobe@lab", and pasted after "allow" its two words
    // become the key and the name.
    printf("The line of %s for the engine's list (brenmoor-rpc-keys allow on the engine's machine):\n%s %s@%s\n",
           program.c_str(), key.publicKey, program.c_str(), platform::ComputerName(64).c_str());
    // Room for the key's text and its closing zero.
    char server[kRpcKeyText + 1];
    // The engine's key is an extra: when it cannot be read, this part is left out and the status
    // stays 0, since the program's own line has been printed.
    if (LoadRpcServerKey(secret, server, &why) == RpcSecretState::Read) {
        printf("The engine's key, which a program on another machine needs in %s:\n%s\n",
               RpcServerKeyPath(secret).c_str(), server);
    }
    return 0;
}

// The name may be empty; the message then names the key itself. Checking the key is left to
// AllowRpcClientKey, whose reason is printed when it returns false.
int Allow(const std::string& secret, const std::string& key, const std::string& name) {
    const std::string path = RpcClientsPath(secret);
    std::string why;
    if (!AllowRpcClientKey(path, key, name, &why)) return Fail("Nothing added to " + path + ": " + why + ".");
    printf("%s may reach the engine now (%s).\n", name.empty() ? key.c_str() : name.c_str(), path.c_str());
    return 0;
}

int Remove(const std::string& secret, const std::string& which) {
    const std::string path = RpcClientsPath(secret);
    std::string why;
    // The sign carries the outcome: below 0 the call failed and `why` is printed, 0 means nothing
    // matched, and above 0 is the number of keys taken off. The first two both end with status 1,
    // so a script notices a mistyped name.
    const int removed = RemoveRpcClientKey(path, which, &why);
    if (removed < 0) return Fail("Nothing taken off " + path + ": " + why + ".");
    if (removed == 0) return Fail("No key of " + which + " is on " + path + ".");
    // The count picks the wording: 1 gives "1 key ... shuts it out", 2 gives "2 keys ... shuts
    // them out".
    printf("Took %d key%s of %s off %s: a running engine shuts %s out at once, and lets %s in no more.\n", removed,
           removed == 1 ? "" : "s", which.c_str(), path.c_str(), removed == 1 ? "it" : "them",
           removed == 1 ? "it" : "them");
    return 0;
}

// On failure the message says the secret was not renewed; on success it spells out who has to act,
// because copies held elsewhere do not follow the new file by themselves.
int Renew(const std::string& secret) {
    SRpcKeys keys;
    std::string why;
    if (!RenewRpcKeys(secret, &keys, &why)) return Fail("The secret " + secret + " was not renewed: " + why + ".");
    memset(&keys, 0, sizeof keys);
    printf("Made a new secret in %s (mode 600). An engine uses it from its next start (a running one keeps\n"
           "the old one until its simulation is started again, and then writes its new key to %s).\n"
           "From then on:\n"
           "- every copy of the old secret is shut out: a program elsewhere that held one needs a copy of the\n"
           "  new file (mode 600), or better a key of its own (brenmoor-rpc-keys show there, allow here);\n"
           "- programs with their own key on this machine go on as they are;\n"
           "- programs with their own key elsewhere need the engine's new key: a copy of that file.\n",
           secret.c_str(), RpcServerKeyPath(secret).c_str());
    return 0;
}

}  // namespace

// A negative result from CheckProgramOptions means carry on; 0 or more is the exit status. The
// secret's path is then settled once and passed to the one command that matches.
int main(int argc, char** argv) {
    // Only the command's place can hold an option: what follows it are keys and names, and a
    // key may begin with '-'.
    if (const int exitCode = platform::CheckProgramOptions(argc < 2 ? argc : 2, argv, kUsage); exitCode >= 0)
        return exitCode;
    const std::string secret = RpcSecretPath();
    // Every command derives its file paths from this one, so without it none can run.
    if (secret.empty()) {
        printf("Neither %s nor HOME says where the request/reply secret is.\n", kRpcSecretVariable);
        return 1;
    }
    // Without arguments the command is empty, matches nothing below and ends at the usage text.
    const std::string command = argc > 1 ? argv[1] : "";
    // The argument count is part of each match: "remove" without a name, or "list" with an extra
    // word, falls through to the usage text instead of running half-specified.
    if (command == "list" && argc == 2) return List(secret);
    if (command == "show" && argc == 3) return Show(secret, argv[2]);
    if (command == "allow" && (argc == 3 || argc == 4)) return Allow(secret, argv[2], argc == 4 ? argv[3] : "");
    if (command == "remove" && argc == 3) return Remove(secret, argv[2]);
    if (command == "renew" && argc == 2) return Renew(secret);
    // Goes to standard error, unlike the commands' own messages, so it does not mix with output
    // that is piped on.
    fputs(kUsage, stderr);
    return 2;
}
