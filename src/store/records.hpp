#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/password.hpp"
#include "util/record.hpp"

namespace quorvia::store {

// The domain records and their JSON shapes. A record held by value inside another is always
// written (with zero values where nothing was loaded); a list that was never filled is
// std::nullopt and written as null, a filled but empty one as []. CreatedAt and UpdatedAt hold
// the database's timestamps as RFC 3339 texts (db/time_text.hpp); the service never computes
// them.

struct Role {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Level = 0;  // a larger level ranks higher
  std::string Description;

  static constexpr std::string_view recordName = "Role";
  static constexpr auto fields() {
    return std::tuple{util::field("ID", "id", &Role::ID), util::field("Name", "name", &Role::Name),
                      util::field("Level", "level", &Role::Level),
                      util::field("Description", "description", &Role::Description)};
  }
};

struct User {
  std::int64_t ID = 0;
  std::string FirstName;
  std::string LastName;
  std::string Username;
  std::string Email;
  store::password Password;  // not a field: never written to JSON, never read from it
  bool IsActive = false;
  std::int64_t RoleID = 0;  // the role's id; user reads leave Role.ID at 0
  store::Role Role;
  std::string CreatedAt;
  std::string UpdatedAt;
  // Not a field either: replies never show it. The first whole second (Unix time) from which
  // the user's tokens are valid; a password reset moves it past the reset. 0: every token is.
  std::int64_t TokensValidFrom = 0;

  static constexpr std::string_view recordName = "User";
  static constexpr auto fields() {
    return std::tuple{util::field("ID", "id", &User::ID),
                      util::field("FirstName", "first_name", &User::FirstName),
                      util::field("LastName", "last_name", &User::LastName),
                      util::field("Username", "username", &User::Username),
                      util::field("Email", "email", &User::Email),
                      util::field("IsActive", "is_active", &User::IsActive),
                      util::field("RoleID", "role_id", &User::RoleID),
                      util::field("Role", "role", &User::Role),
                      util::field("CreatedAt", "created_at", &User::CreatedAt),
                      util::field("UpdatedAt", "updated_at", &User::UpdatedAt)};
  }
};

struct Comment {
  std::int64_t ID = 0;
  std::int64_t PostID = 0;
  std::int64_t UserID = 0;
  std::string Content;
  std::string CreatedAt;
  std::string UpdatedAt;
  store::User User;  // the listing fills only ID and Username

  static constexpr std::string_view recordName = "Comment";
  static constexpr auto fields() {
    return std::tuple{util::field("ID", "id", &Comment::ID),
                      util::field("PostID", "post_id", &Comment::PostID),
                      util::field("UserID", "user_id", &Comment::UserID),
                      util::field("Content", "content", &Comment::Content),
                      util::field("CreatedAt", "created_at", &Comment::CreatedAt),
                      util::field("UpdatedAt", "updated_at", &Comment::UpdatedAt),
                      util::field("User", "user", &Comment::User)};
  }
};

struct Post {
  std::int64_t ID = 0;
  std::string Content;
  std::string Title;
  std::int64_t UserID = 0;
  std::optional<std::vector<std::string>> Tags;  // nullopt: SQL NULL, JSON null
  std::string CreatedAt;
  std::string UpdatedAt;
  std::int64_t Version = 0;                      // optimistic-concurrency counter
  std::optional<std::vector<Comment>> Comments;  // filled only where a handler does so
  // Not a field: the post has more comments than one page, so Comments was left empty and a
  // reply reads them with PostStorage::GetCommentPages as it goes out.
  bool MoreComments = false;
  store::User User;  // the author, where a read fills it

  static constexpr std::string_view recordName = "Post";
  static constexpr auto fields() {
    return std::tuple{util::field("ID", "id", &Post::ID),
                      util::field("Content", "content", &Post::Content),
                      util::field("Title", "title", &Post::Title),
                      util::field("UserID", "user_id", &Post::UserID),
                      util::field("Tags", "tags", &Post::Tags),
                      util::field("CreatedAt", "created_at", &Post::CreatedAt),
                      util::field("UpdatedAt", "updated_at", &Post::UpdatedAt),
                      util::field("Version", "version", &Post::Version),
                      util::field("Comments", "comments", &Post::Comments),
                      util::field("User", "user", &Post::User)};
  }
};

// A post of the feed: the post's members at the top level, then its comment count.
struct PostWithMetadata {
  store::Post Post;
  std::int64_t CommentCount = 0;

  static constexpr std::string_view recordName = "PostWithMetadata";
  static constexpr auto fields() {
    return std::tuple{
        util::embed(&PostWithMetadata::Post),
        util::field("CommentCount", "comment_count", &PostWithMetadata::CommentCount)};
  }
};

}  // namespace quorvia::store
