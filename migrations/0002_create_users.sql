-- Accounts. The service maps violations of the two named unique constraints to its
-- duplicate-username and duplicate-email errors, so their names are part of the contract.
CREATE TABLE IF NOT EXISTS users (
  id bigserial PRIMARY KEY,
  first_name text NOT NULL,
  last_name text NOT NULL,
  username text NOT NULL,
  email text NOT NULL,
  password bytea NOT NULL,
  -- Accounts start inactive until the invitation is accepted; the insert does not set it.
  is_active boolean NOT NULL DEFAULT false,
  -- The insert always names the role; the default is the lowest one.
  role_id bigint NOT NULL DEFAULT 1 REFERENCES roles (id),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT users_username_key UNIQUE (username),
  CONSTRAINT users_email_key UNIQUE (email)
);

-- The user listing orders by creation time, newest first.
CREATE INDEX IF NOT EXISTS users_created_at_idx ON users (created_at);
