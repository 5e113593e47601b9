// Publishes one DNS-SD service instance for the browser tests and changes it on command.
// usage: tandrel-dnssd-peer NAME TYPE PORT [KEY=VALUE...]
// stdin lines: "txt [KEY=VALUE...]" replaces the TXT record, "withdraw", "publish".
// Output lines: "REGISTERING <name>", "ESTABLISHED <name>", "FAILED <error>", "OK" after a command.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dnssd/DnssdPublisher.hpp"

using namespace tandrel;

namespace {

// Splits each argument at its first '=' only, so "a=b=c" becomes key "a" with value "b=c". A word
// without '=' becomes a key with no value (nullopt), which stays distinct from "a=", whose value
// is an empty string.
DnssdTxtRecord txtFrom(const std::vector<std::string>& pairs) {
    std::vector<DnssdTxtRecord::Entry> entries;
    for (const auto& p : pairs) {
        auto eq = p.find('=');
        if (eq == std::string::npos) entries.push_back({p, std::nullopt});
        else entries.push_back({p.substr(0, eq), p.substr(eq + 1)});
    }
    return DnssdTxtRecord(std::move(entries));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tandrel-dnssd-peer NAME TYPE PORT [KEY=VALUE...]\n");
        return 2;
    }
    std::string name = argv[1], type = argv[2];
    auto port = static_cast<std::uint16_t>(std::stoul(argv[3]));
    std::vector<std::string> pairs(argv + 4, argv + argc);
    auto queue = SerialQueue::create("dnssd-peer");

    std::shared_ptr<DnssdPublisher> publisher;
    // Captures by reference, so a later call uses whatever pairs the last "txt" command left. The
    // state handler is set before start so that the first state change already has somewhere to
    // go.
    auto publish = [&] {
        publisher = DnssdPublisher::create(name, type, port, txtFrom(pairs));
        publisher->setStateHandler([](DnssdPublisher::State state, const std::string& published, const std::optional<Error>& error) {
            switch (state) {
            case DnssdPublisher::State::registering: std::printf("REGISTERING %s\n", published.c_str()); break;
            case DnssdPublisher::State::established: std::printf("ESTABLISHED %s\n", published.c_str()); break;
            case DnssdPublisher::State::failed: std::printf("FAILED %s\n", error->description().c_str()); break;
            }
            // stdout is fully buffered when it is a pipe; without the flush a waiting reader would
            // not see the line.
            std::fflush(stdout);
        });
        publisher->start(queue);
    };
    // From here on publisher and pairs are used on this queue, by the commands below too. sync
    // lets the first publish return before any input is read.
    queue->sync(publish);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        queue->sync([&] {
            if (command == "txt") {
                // Stored even while nothing is published, so a later "publish" starts with these
                // pairs.
                pairs.clear();
                for (std::string w; words >> w;) pairs.push_back(w);
                if (publisher) publisher->updateTxt(txtFrom(pairs));
            } else if (command == "withdraw") {
                if (publisher) publisher->cancel();
                publisher.reset();
            } else if (command == "publish") {
                // A second "publish" changes nothing but still gets its OK, as does an unknown
                // command.
                if (!publisher) publish();
            }
            std::printf("OK\n");
            std::fflush(stdout);
        });
    }
    queue->sync([&] { publisher.reset(); });
    return 0;
}
