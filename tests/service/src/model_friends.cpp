// Friends: requests, answers and removal.
#include "model.hpp"
#include "model_util.hpp"

namespace wj_test {

using namespace model_util;

// The request goes away for both sides, whoever ended it.
void Model::drop_request(std::map<std::string, FriendRequest>::iterator it) {
  // The record is moved out first because the events need its ids after the erase. The caller's
  // iterator is invalid from then on.
  FriendRequest r = std::move(it->second);
  requests_.erase(it);
  ojson removed;
  removed["request_id"] = r.id;
  emit(r.from, "friend_request_removed", removed);
  emit(r.to, "friend_request_removed", removed);
}

Reply Model::friend_request(const Ctx& c) {
  auto login = str(c.body, "login");
  if (!login) return bad_request("login");
  User* to = find_login(trim(*login));
  if (!to) return not_found();
  if (to->id == c.user->id) return conflict("that is you");
  if (c.user->friends.count(to->id)) return conflict("already friends");
  // Both directions are checked, so two users have at most one request between them. Asking
  // someone who has already asked you is a conflict, not an acceptance.
  for (const auto& [id, r] : requests_)
    if ((r.from == c.user->id && r.to == to->id) || (r.from == to->id && r.to == c.user->id))
      return conflict("a request is already pending");
  FriendRequest r;
  r.id = random_uuid();
  r.from = c.user->id;
  r.to = to->id;
  r.created_at = now_rfc3339();
  r.order = ++order_;
  requests_[r.id] = r;
  ojson out, in;
  // Each side gets its own view of the same request.
  out["request"] = outgoing_json(r);
  in["request"] = incoming_json(r);
  emit(r.from, "friend_request_outgoing", out);
  emit(r.to, "friend_request_incoming", in);
  return no_content();
}

Reply Model::friend_request_answer(const Ctx& c, const std::string& id, bool accept) {
  auto it = requests_.find(id);
  // Only the receiver may answer; to others, the sender included, the request does not exist.
  if (it == requests_.end() || it->second.to != c.user->id) return not_found();
  // Copied because drop_request erases the record. The request goes away on refusal too.
  const std::string from = it->second.from;
  drop_request(it);
  if (accept) {
    User& a = users_.at(from);
    User& b = *c.user;
    // Friendship is kept in both users' sets, and friend_remove has to clear both.
    a.friends.insert(b.id);
    b.friends.insert(a.id);
    ojson ea, eb;
    // Each side is sent the other's contact: a receives b and b receives a.
    ea["friend"] = contact_json(b);
    eb["friend"] = contact_json(a);
    emit(a.id, "friend_added", ea);
    emit(b.id, "friend_added", eb);
  }
  return no_content();
}

Reply Model::friend_request_cancel(const Ctx& c, const std::string& id) {
  auto it = requests_.find(id);
  // Only the sender may cancel; the receiver has to refuse instead.
  if (it == requests_.end() || it->second.from != c.user->id) return not_found();
  drop_request(it);
  return no_content();
}

Reply Model::friend_remove(const Ctx& c, const std::string& user_id) {
  if (!c.user->friends.count(user_id)) return not_found();
  User& other = users_.at(user_id);
  c.user->friends.erase(user_id);
  other.friends.erase(c.user->id);
  ojson a, b;
  a["user_id"] = user_id;
  b["user_id"] = c.user->id;
  emit(c.user->id, "friend_removed", a);
  emit(user_id, "friend_removed", b);
  return no_content();
}

}  // namespace wj_test
