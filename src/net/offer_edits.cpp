#include "net/offer_edits.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "model/helpers.hpp"
#include "model/outbox/record.hpp"

namespace ostrel::net {

namespace {

// The job an offer edit may change, or why it may not.
Result<model::Job*> editable_offer(model::CoreState& state, std::string_view id) {
  model::Job* job = model::find_job(state, id);
  if (job == nullptr || job->view.incoming ||
      (job->phase() != model::Phase::Queued && job->phase() != model::Phase::Waiting) ||
      job->token.is_cancelled()) {
    return fail(std::string(OFFER_GONE));
  }
  if (job->view.expires && model::unix_now() >= *job->view.expires) return fail(std::string(OFFER_EXPIRED));
  if (!job->record || job->record->accepted) return fail(std::string(ALREADY_STARTED));
  return job;
}

// Steps shared by both edits; `change` edits a copy of the record's meta and may refuse. The copy
// is written first and takes the record's place only once it is on disk, so a failed write
// changes nothing. The edit keeps only its own fields (hours, note): when the record changed
// while the file was written (the offered time of a first attempt), the edit is applied to the
// record as it is now, which is then written again.
template <class Change>
runtime::Task<Status> edit_offer(model::Core& core, std::string id, Change change) {
  model::Record edited;
  model::PendingWrite pending;
  {
    auto state = core.lock();
    auto job = editable_offer(*state, id);
    if (!job) co_return std::unexpected(job.error());
    edited = *job.value()->record;
    if (Status changed = change(**job, edited.meta); !changed) co_return changed;
    auto queued = model::save_record(edited, core);
    if (!queued) co_return std::unexpected(queued.error());
    pending = std::move(*queued);
  }
  if (Status saved = co_await pending.result(); !saved) co_return saved;

  {
    auto state = core.lock();
    model::Job* job = model::find_job(*state, id);
    if (job == nullptr || !job->active() || !job->record) co_return Status{};  // ended meanwhile
    model::Record& record = *job->record;
    if (record != edited) {
      record.meta.hours = edited.meta.hours;
      record.meta.note = edited.meta.note;
      if (auto queued = model::save_record(record, core); !queued) co_return std::unexpected(queued.error());
    }
    state.emit_after(model::offer_edited(*job));
  }
  co_return Status{};
}

}  // namespace

std::string clean_note(std::string_view note) {
  std::string_view trimmed = base::trim_white_space(note);
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    out.push_back(trimmed[i]);
  }
  return out;
}

runtime::Task<Status> set_expiry(model::Core& core, std::string id, std::uint16_t hours) {
  auto change = [hours](model::Job&, model::Meta& meta) -> Status {
    meta.hours = hours;
    return {};
  };
  co_return co_await edit_offer(core, std::move(id), change);
}

runtime::Task<Status> set_note(model::Core& core, std::string id, std::string note) {
  auto change = [cleaned = clean_note(note)](model::Job& job, model::Meta& meta) -> Status {
    const bool differs = meta.note != cleaned;
    meta.note = cleaned;
    if (!job.view.shared && differs) return fail(std::string(NOTES_NEED_UPDATE));
    return {};
  };
  co_return co_await edit_offer(core, std::move(id), std::move(change));
}

Result<std::vector<files::Entry>> list_offer_entries(model::Core& core, std::string_view id) {
  auto state = core.lock();
  const model::Job* job = model::find_job(*state, id);
  if (job == nullptr || !job->view.incoming || job->phase() != model::Phase::Incoming ||
      job->token.is_cancelled() || !job->answer || !job->answer->receiver_alive() || !job->entries) {
    return fail(std::string(FOLDER_OFFER_GONE));
  }
  return *job->entries;
}

model::event::Notify offer_text(const model::Job& job) {
  const auto& view = job.view;
  const bool folder = std::ranges::any_of(view.folders, [](bool f) { return f; });
  const std::string n = std::to_string(view.items);
  std::string what;
  if (folder) {
    what = view.items == 1 ? "a folder" : n + " items";
  } else {
    what = view.items == 1 ? "a file" : n + " files";
  }
  std::string body;
  for (std::size_t i = 0; i < view.names.size() && i < 2; ++i) {
    if (i > 0) body += ", ";
    body += view.names[i];
  }
  return model::event::Notify{view.id, view.name + " wants to send you " + what, std::move(body),
                              job.token.child()};
}

bool check_previews(const std::vector<gallery::PreviewPair>& pairs) {
  if (pairs.empty() || pairs.size() > MAX_OFFER_PREVIEWS) return false;
  return std::ranges::all_of(pairs, [](const gallery::PreviewPair& pair) {
    const std::string_view text = pair.text;
    if (text.empty() || text.size() > MAX_PREVIEW_TEXT) return false;
    const std::size_t end = text.find_last_not_of('=');
    const std::size_t unpadded = end == std::string_view::npos ? 0 : end + 1;
    return unpadded <= MAX_PREVIEW_TEXT_UNPADDED;
  });
}

}  // namespace ostrel::net
