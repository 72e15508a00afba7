// The other process of the named-event tests.
//   varnel_event_peer set <name>                 opens the event, signals it: 0
//   varnel_event_peer wait <name> <ms>           opens the event, waits: 0 signalled, 1 time-out
//   varnel_event_peer waitany <ms> <name>...     waits for any: 10 + index, 1 time-out
// Exit 2: the event did not exist before (so it was not the other process's), 3: bad arguments.
#include "varnel/VarnelEvent.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) return 3;
    const char* command = argv[1];
    if (strcmp(command, "set") == 0) {
        CVarnelEvent event(argv[2], 0, 0);
        if (!event.Existed()) return 2;
        return event.Set() == StatusOk ? 0 : 3;
    }
    if (strcmp(command, "wait") == 0 && argc == 4) {
        CVarnelEvent event(argv[2], 0, 0);
        if (!event.Existed()) return 2;
        return event.Wait(u32(strtoul(argv[3], nullptr, 10))) == StatusOk ? 0 : 1;
    }
    if (strcmp(command, "waitany") == 0 && argc >= 4) {
        std::vector<std::unique_ptr<CVarnelEvent>> events;
        std::vector<CVarnelEvent*> list;
        for (int i = 3; i < argc; ++i) {
            events.push_back(std::make_unique<CVarnelEvent>(argv[i], 0, 0));
            if (!events.back()->Existed()) return 2;
            list.push_back(events.back().get());
        }
        u32 index = 0;
        SVarnelStatus s = WaitForVarnelEvents(list.data(), u32(list.size()), 0, u32(strtoul(argv[2], nullptr, 10)), &index);
        return s == StatusOk ? int(10 + index) : 1;
    }
    return 3;
}
