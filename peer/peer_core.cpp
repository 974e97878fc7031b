#include "peer/peer_core.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "device/device.h"
#include "local/local_transport.h"
#include "platform/event.h"
#include "platform/system_error.h"

namespace peer {

namespace {

// A path longer than this is no pad's; it also leaves every answer room for its data.
constexpr std::size_t path_limit = 1024;
// Fixed bytes of a read_response and a get_feature_response besides the path and the data.
constexpr std::size_t read_response_fixed = 15;
constexpr std::size_t status_answer_fixed = 14;

// A reason is quoted inside the module's own text, which ends the line, so it carries no line
// break of its own; the system's texts end with one.
std::string system_text(const char *what) {
    std::string text = std::string(what) + ": " + platform::error_text(platform::last_error_code());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

remote_message_ptr status_message(std::uint32_t type, std::uint32_t sequence, std::string_view path,
                                  bool ok, std::string_view text) {
    remote_message_ptr m = remote_message_new(type);
    m->sequence = sequence;
    m->path = remote_block::copy_of(path);
    m->status = ok ? 1 : 0;
    if (!text.empty()) {
        m->data = remote_block::copy_of(text);
    }
    return m;
}

}  // namespace

// A pad this peer opened for the module, with the thread that serves its reads one after the
// other.
class open_pad {
  public:
    using answerer = std::function<void(const remote_message &)>;

    open_pad(platform::hid::backend &hid, std::string path,
             std::unique_ptr<platform::hid::device_handle> handle, platform::event_ptr close_event,
             answerer answer)
        : hid_(hid),
          path_(std::move(path)),
          handle_(std::move(handle)),
          close_event_(std::move(close_event)),
          answer_(std::move(answer)) {
        reader_ = std::thread([this] { serve_reads(); });
    }
    ~open_pad() { shut(); }
    open_pad(const open_pad &) = delete;
    open_pad &operator=(const open_pad &) = delete;

    platform::hid::device_handle &handle() { return *handle_; }

    void read(std::uint32_t sequence) {
        {
            const std::lock_guard guard(lock_);
            reads_.push_back(sequence);
        }
        changed_.notify_all();
    }

    // Ends the reader and closes the pad; answers the sequences of the reads still waiting.
    std::vector<std::uint32_t> shut() {
        {
            const std::lock_guard guard(lock_);
            closing_ = true;
        }
        changed_.notify_all();
        platform::event_set(close_event_.get());
        if (reader_.joinable()) {
            reader_.join();
        }
        handle_.reset();
        const std::lock_guard guard(lock_);
        std::vector<std::uint32_t> waiting(reads_.begin(), reads_.end());
        reads_.clear();
        return waiting;
    }

  private:
    void serve_reads() {
        std::vector<std::uint8_t> buffer(remote_message_limit - read_response_fixed - path_.size());
        for (;;) {
            std::uint32_t sequence = 0;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return closing_ || !reads_.empty(); });
                if (closing_) {
                    return;
                }
                sequence = reads_.front();
            }
            std::size_t count = 0;
            const platform::hid::read_result result =
                hid_.read(*handle_, buffer.data(), buffer.size(), count, close_event_.get());
            if (result == platform::hid::read_result::closed) {
                return;
            }
            if (result == platform::hid::read_result::interrupted) {
                continue;
            }
            remote_message_ptr m;
            if (result == platform::hid::read_result::report && count > 0) {
                m = status_message(remote_type::read_response, sequence, path_, true, "");
                m->data = remote_block::copy_of(buffer.data(), static_cast<std::uint32_t>(count));
            } else {
                m = status_message(remote_type::read_response, sequence, path_, false,
                                   result == platform::hid::read_result::failed
                                       ? system_text("Reading the pad failed")
                                       : std::string("The pad was unplugged."));
            }
            {
                const std::lock_guard guard(lock_);
                reads_.pop_front();
            }
            answer_(*m);
        }
    }

    platform::hid::backend &hid_;
    const std::string path_;
    std::unique_ptr<platform::hid::device_handle> handle_;
    platform::event_ptr close_event_;  // manual-reset: once set, every read ends at once
    answerer answer_;
    std::mutex lock_;  // reads_ and closing_
    std::condition_variable changed_;
    std::deque<std::uint32_t> reads_;
    bool closing_ = false;
    std::thread reader_;
};

pad_source local_pads(platform::hid::backend &hid) {
    return {&hid, [&hid](std::vector<listed_pad> &pads) {
                device_chain chain;
                if (!local_enumerate(hid, chain)) {
                    return false;
                }
                pads.clear();
                for (const kelvane_device &device : chain) {
                    pads.push_back({device.path, device.product_id, device.vendor_id,
                                    device.product_name, device.manufacturer});
                }
                return true;
            }};
}

peer_core::peer_core(pad_source pads, writer write, inspector inspect)
    : pads_(std::move(pads)), write_(std::move(write)), inspect_(std::move(inspect)) {}

peer_core::~peer_core() {
    stop();
}

void peer_core::stop() {
    {
        const std::lock_guard guard(write_lock_);
        stopped_ = true;
    }
    // A message being handled finishes first, so that no open slips in after the pads are shut.
    const std::lock_guard receiving(receive_lock_);
    std::map<std::string, std::pair<std::shared_ptr<open_pad>, unsigned>> pads;
    {
        const std::lock_guard guard(pads_lock_);
        pads.swap(open_);
    }
    for (auto &[path, entry] : pads) {
        entry.first->shut();  // nothing is written any more, so the waiting reads stay unanswered
    }
}

std::size_t peer_core::open_pads() const {
    const std::lock_guard guard(pads_lock_);
    return open_.size();
}

bool peer_core::receive(const std::uint8_t *bytes, std::size_t length) {
    const std::lock_guard receiving(receive_lock_);
    {
        const std::lock_guard guard(write_lock_);
        if (stopped_) {
            return false;
        }
    }
    pending_.insert(pending_.end(), bytes, bytes + length);
    std::size_t used = 0;
    for (;;) {
        std::size_t at = used;
        auto source = [&](std::uint8_t *destination, std::uint32_t count) -> std::int32_t {
            if (pending_.size() - at < count) {
                return 0;  // not yet here: the rest comes with a later chunk
            }
            std::memcpy(destination, pending_.data() + at, count);
            at += count;
            return 1;
        };
        remote_decode_failure failure = remote_decode_failure::none;
        const remote_message_ptr message = remote_message_decode(source, &failure);
        if (message) {
            used = at;
            if (!inspect_ || inspect_(*message)) {
                handle(*message);
            }
            continue;
        }
        if (failure == remote_decode_failure::unknown_type) {
            used += remote_header_size;  // the next byte starts the next header, as in the module
            continue;
        }
        if (failure == remote_decode_failure::block_too_long) {
            pending_.clear();
            return false;
        }
        break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    // No message the module sends is longer than this, so more unfinished bytes are no message.
    if (pending_.size() > remote_message_limit) {
        pending_.clear();
        return false;
    }
    return true;
}

void peer_core::channel_opened() {
    remote_message query;
    query.type = remote_type::session_query;
    query.sequence = query_sequence;
    answer(query);
}

void peer_core::answer(const remote_message &message) {
    remote_encoding encoding;
    if (remote_message_encode(message, encoding) != 1) {
        return;
    }
    const std::lock_guard guard(write_lock_);
    if (!stopped_) {
        write_(encoding.bytes.data(), encoding.length);
    }
}

void peer_core::answer_status(const remote_message &request, std::uint32_t type, bool ok,
                              std::string_view text) {
    answer(*status_message(type, request.sequence, request.path.view(), ok, text));
}

std::shared_ptr<open_pad> peer_core::find_open(const std::string &path) const {
    const std::lock_guard guard(pads_lock_);
    const auto found = open_.find(path);
    return found == open_.end() ? nullptr : found->second.first;
}

bool peer_core::listed(const std::string &path) {
    std::vector<listed_pad> pads;
    if (!pads_.list(pads)) {
        return false;
    }
    const std::lock_guard guard(pads_lock_);
    bool found = false;
    for (const listed_pad &pad : pads) {
        known_.insert(pad.path);
        found = found || pad.path == path;
    }
    return found;
}

void peer_core::list_pads(const remote_message &request) {
    remote_message_ptr m = remote_message_new(remote_type::device_list_response);
    m->sequence = request.sequence;
    std::vector<listed_pad> pads;
    if (pads_.list(pads)) {
        std::size_t size = remote_header_size + 1;
        for (const listed_pad &pad : pads) {
            const std::size_t entry =
                16 + pad.path.size() + pad.product_name.size() + pad.manufacturer.size();
            if (m->devices.size() == 255 || size + entry > remote_message_limit) {
                break;  // the list has to fit one message; the rest stay unlisted
            }
            size += entry;
            remote_device_entry e;
            e.path = remote_block::copy_of(pad.path);
            e.product_id = pad.product_id;
            e.vendor_id = pad.vendor_id;
            e.product_name = remote_block::copy_of(pad.product_name);
            e.manufacturer = remote_block::copy_of(pad.manufacturer);
            m->devices.push_back(std::move(e));
        }
        const std::lock_guard guard(pads_lock_);
        for (const remote_device_entry &e : m->devices) {
            known_.insert(std::string(e.path.view()));
        }
    }
    answer(*m);
}

void peer_core::open(const remote_message &request) {
    const std::string path(request.path.view());
    {
        const std::lock_guard guard(pads_lock_);
        if (const auto found = open_.find(path); found != open_.end()) {
            ++found->second.second;
            answer_status(request, remote_type::open_response, true, "");
            return;
        }
    }
    // Only the pads of the listing: the other end must not reach other files of this machine.
    if (path.size() > path_limit || !listed(path)) {
        answer_status(request, remote_type::open_response, false, "No such pad.");
        return;
    }
    std::unique_ptr<platform::hid::device_handle> handle = pads_.hid->open(path);
    if (handle == nullptr) {
        answer_status(request, remote_type::open_response, false,
                      system_text("Unable to open the pad"));
        return;
    }
    platform::event_ptr close_event = platform::event_create(true);
    if (close_event == nullptr) {
        answer_status(request, remote_type::open_response, false,
                      system_text("Unable to make an event"));
        return;
    }
    auto pad =
        std::make_shared<open_pad>(*pads_.hid, path, std::move(handle), std::move(close_event),
                                   [this](const remote_message &m) { answer(m); });
    {
        const std::lock_guard guard(pads_lock_);
        open_.emplace(path, std::make_pair(std::move(pad), 1U));
    }
    answer_status(request, remote_type::open_response, true, "");
}

void peer_core::close(const remote_message &request) {
    const std::string path(request.path.view());
    std::shared_ptr<open_pad> last;
    {
        const std::lock_guard guard(pads_lock_);
        const auto found = open_.find(path);
        if (found == open_.end()) {
            answer_status(request, remote_type::close_response, false, "The pad is not open.");
            return;
        }
        if (--found->second.second == 0) {
            last = std::move(found->second.first);
            open_.erase(found);
        }
    }
    if (last != nullptr) {
        for (const std::uint32_t sequence : last->shut()) {
            answer(*status_message(remote_type::read_response, sequence, path, false,
                                   "The pad was closed."));
        }
    }
    answer_status(request, remote_type::close_response, true, "");
}

void peer_core::get_feature(const remote_message &request, const std::string &path) {
    const auto pad = find_open(path);
    const std::size_t room = remote_message_limit - status_answer_fixed - path.size();
    if (pad == nullptr || request.report_length == 0 || request.report_length > room) {
        answer_status(request, remote_type::get_feature_response, false,
                      pad == nullptr ? "The pad is not open." : "No such report length.");
        return;
    }
    std::vector<std::uint8_t> report(request.report_length);
    report[0] = request.report_id;
    if (!pads_.hid->get_feature(pad->handle(), report.data(), report.size())) {
        answer_status(request, remote_type::get_feature_response, false,
                      system_text("Get feature report failed"));
        return;
    }
    remote_message_ptr m =
        status_message(remote_type::get_feature_response, request.sequence, path, true, "");
    m->data = remote_block::copy_of(report.data(), request.report_length);
    answer(*m);
}

void peer_core::handle(const remote_message &request) {
    const std::string path(request.path.view());
    platform::hid::backend &hid = *pads_.hid;
    switch (request.type) {
        case remote_type::enumerate_request:
            list_pads(request);
            break;
        case remote_type::open_request:
            open(request);
            break;
        case remote_type::close_request:
            close(request);
            break;
        case remote_type::read_request:
            if (const auto pad = find_open(path)) {
                pad->read(request.sequence);
            } else {
                answer_status(request, remote_type::read_response, false, "The pad is not open.");
            }
            break;
        case remote_type::write_output_request: {
            const auto pad = find_open(path);
            const bool ok = pad != nullptr && request.data.length > 0 &&
                            hid.write(pad->handle(), request.data.data(), request.data.length);
            answer_status(request, remote_type::write_output_response, ok,
                          ok ? "" : system_text("Write output report failed"));
            break;
        }
        case remote_type::set_feature_request: {
            const auto pad = find_open(path);
            if (pad == nullptr || request.data.length == 0) {
                answer_status(request, remote_type::set_feature_response, false,
                              pad == nullptr ? "The pad is not open." : "No report.");
                break;
            }
            const bool ok =
                hid.set_feature(pad->handle(), request.data.data(), request.data.length);
            answer_status(request, remote_type::set_feature_response, ok,
                          ok ? "" : system_text("Set feature report failed"));
            break;
        }
        case remote_type::get_feature_request:
            get_feature(request, path);
            break;
        case remote_type::session_query: {
            // The header alone, 5 bytes, whenever it is asked (at channel open within its limit).
            remote_message_ptr m = remote_message_new(remote_type::session_reply);
            m->sequence = request.sequence;
            answer(*m);
            break;
        }
        default:
            break;  // answers, notices and replies ask for nothing
    }
}

void peer_core::device_notice(platform::device_notices::notice kind, const std::string &path) {
    bool tell = false;
    if (kind == platform::device_notices::notice::arrived) {
        tell = listed(path);
    } else {
        const std::lock_guard guard(pads_lock_);
        tell = known_.erase(path) > 0;  // other devices' removals are none of the module's
    }
    if (!tell) {
        return;
    }
    remote_message_ptr m = remote_message_new(kind == platform::device_notices::notice::arrived
                                                  ? remote_type::device_arrived
                                                  : remote_type::device_removed);
    m->sequence =
        kind == platform::device_notices::notice::arrived ? arrived_sequence : removed_sequence;
    m->path = remote_block::copy_of(path);
    answer(*m);
}

}  // namespace peer
