#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "store/records.hpp"
#include "util/record.hpp"

// The request and reply bodies of registration, activation, log-in, token refresh and password
// reset. Record and field names are what validation messages show.

namespace quorvia::api {

// POST /v1/authentication/register.
struct RegisterUserPayload {
  std::string FirstName;
  std::string LastName;
  std::string Username;
  std::string Email;
  std::string Password;

  static constexpr std::string_view recordName = "RegisterUserPayload";
  static constexpr auto fields() {
    return std::tuple{
        util::field("FirstName", "first_name", &RegisterUserPayload::FirstName, "required,max=100"),
        util::field("LastName", "last_name", &RegisterUserPayload::LastName, "required,max=100"),
        util::field("Username", "username", &RegisterUserPayload::Username, "required,max=100"),
        util::field("Email", "email", &RegisterUserPayload::Email, "required,email,max=255"),
        util::field("Password", "password", &RegisterUserPayload::Password, "required,password")};
  }
};

// The reply of registration: the new user's members at the top level, then "token", which is
// always empty (the clear invitation token travels only in the mail).
struct UserWithToken {
  store::User User;
  std::string Token;

  static constexpr std::string_view recordName = "UserWithToken";
  static constexpr auto fields() {
    return std::tuple{util::embed(&UserWithToken::User),
                      util::field("Token", "token", &UserWithToken::Token)};
  }
};

// POST /v1/authentication/token.
struct CredentialsPayload {
  std::string Email;
  std::string Password;

  static constexpr std::string_view recordName = "CredentialsPayload";
  static constexpr auto fields() {
    return std::tuple{
        util::field("Email", "email", &CredentialsPayload::Email, "required,email,max=255"),
        util::field("Password", "password", &CredentialsPayload::Password,
                    "required,min=3,max=72")};
  }
};

// The reply of log-in and refresh.
struct AuthResponse {
  std::string Token;
  std::string RefreshToken;

  static constexpr std::string_view recordName = "AuthResponse";
  static constexpr auto fields() {
    return std::tuple{util::field("Token", "token", &AuthResponse::Token),
                      util::field("RefreshToken", "refresh_token", &AuthResponse::RefreshToken)};
  }
};

// POST /v1/authentication/forgot-password.
struct ForgotPasswordPayload {
  std::string Email;

  static constexpr std::string_view recordName = "ForgotPasswordPayload";
  static constexpr auto fields() {
    return std::tuple{
        util::field("Email", "email", &ForgotPasswordPayload::Email, "required,email,max=255")};
  }
};

// PUT /v1/users/reset-password/{token}.
struct resetPasswordPayload {
  std::string NewPassword;
  std::string NewPasswordConfirmation;

  static constexpr std::string_view recordName = "resetPasswordPayload";
  static constexpr auto fields() {
    return std::tuple{util::field("NewPassword", "new_password", &resetPasswordPayload::NewPassword,
                                  "required,password"),
                      util::field("NewPasswordConfirmation", "new_password_confirmation",
                                  &resetPasswordPayload::NewPasswordConfirmation,
                                  "required,eqfield=NewPassword")};
  }
};

}  // namespace quorvia::api
