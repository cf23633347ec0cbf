-- Pending password resets; token holds the SHA-256 digest of the mailed token as hex.
-- Removing a user removes its reset requests as well.
CREATE TABLE IF NOT EXISTS password_reset_requests (
  user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  token text NOT NULL,
  expiry timestamptz NOT NULL
);

CREATE INDEX IF NOT EXISTS password_reset_requests_token_idx ON password_reset_requests (token);
CREATE INDEX IF NOT EXISTS password_reset_requests_user_id_idx
  ON password_reset_requests (user_id);
