#pragma once

#include <string_view>
#include <tuple>
#include <type_traits>

namespace quorvia::util {

// Records (payloads, domain records) describe their members once, and the JSON writer, the
// strict JSON reader and the validator all work from that description:
//
//   struct CredentialsPayload {
//     std::string email;
//     std::string password;
//     static constexpr std::string_view recordName = "CredentialsPayload";
//     static constexpr auto fields() {
//       return std::tuple{
//           util::field("Email", "email", &CredentialsPayload::email, "required,email,max=255"),
//           util::field("Password", "password", &CredentialsPayload::password,
//           "required,min=3,max=72")};
//     }
//   };
//
// Members are written to JSON in the order listed; a member that is not listed never reaches
// JSON and is never read from it (the password holder of a user, for instance).

template <class Owner, class Member>
struct Field {
  std::string_view name;  // the record's own field name, used in validation messages
  std::string_view key;   // JSON key
  Member Owner::*member;
  std::string_view rules;  // validator rules such as "required,max=100"; empty for none
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, std::string_view key,
                                     Member Owner::*member, std::string_view rules = {}) {
  return Field<Owner, Member>{name, key, member, rules};
}

// A record held by value whose members stand at the top level of the enclosing JSON object
// (for instance a post with its comment count).
template <class Owner, class Member>
struct Embedded {
  Member Owner::*member;
};

template <class Owner, class Member>
constexpr Embedded<Owner, Member> embed(Member Owner::*member) {
  return Embedded<Owner, Member>{member};
}

template <class T>
concept Record = requires {
  { T::recordName } -> std::convertible_to<std::string_view>;
  T::fields();
};

template <class T>
struct IsEmbedded : std::false_type {};
template <class Owner, class Member>
struct IsEmbedded<Embedded<Owner, Member>> : std::true_type {};

// Calls visit(descriptor) for each Field or Embedded of record type T, in declaration order.
template <Record T, class Visit>
constexpr void forEachField(Visit&& visit) {
  std::apply([&](const auto&... descriptor) { (visit(descriptor), ...); }, T::fields());
}

}  // namespace quorvia::util
