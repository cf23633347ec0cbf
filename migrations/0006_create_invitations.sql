-- Pending account invitations; token holds the SHA-256 digest of the mailed token as hex.
-- Removing a user removes its invitations, so a deletion may remove the users row first.
CREATE TABLE IF NOT EXISTS invitations (
  user_id bigint NOT NULL REFERENCES users (id) ON DELETE CASCADE,
  token text NOT NULL,
  expiry timestamptz NOT NULL
);

CREATE INDEX IF NOT EXISTS invitations_token_idx ON invitations (token);
CREATE INDEX IF NOT EXISTS invitations_user_id_idx ON invitations (user_id);
