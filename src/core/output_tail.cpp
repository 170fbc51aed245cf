#include "core/output_tail.hpp"

namespace bc {

void OutputTail::drop_front(size_t n) {
  if (n == 0) return;
  after_line_feed_ = kept_[n - 1] == '\n';
  kept_.erase(0, n);
  dropped_ += n;
}

void OutputTail::append(std::string_view bytes) {
  if (bytes.size() > limit_) {
    // Everything kept so far and the start of this piece fall out at once.
    drop_front(kept_.size());
    const size_t cut = bytes.size() - limit_;
    after_line_feed_ = bytes[cut - 1] == '\n';
    dropped_ += cut;
    kept_.assign(bytes.substr(cut));
    return;
  }
  kept_.append(bytes);
  // Trimming only once twice the limit is held keeps the copying linear.
  if (kept_.size() > 2 * limit_) drop_front(kept_.size() - limit_);
}

std::string OutputTail::take() {
  if (kept_.size() > limit_) drop_front(kept_.size() - limit_);
  if (dropped_ > 0 && !after_line_feed_) {
    // The first kept line began before the cut.
    size_t line_end = kept_.find('\n');
    drop_front(line_end == std::string::npos ? kept_.size() : line_end + 1);
  }
  return std::move(kept_);
}

}  // namespace bc
