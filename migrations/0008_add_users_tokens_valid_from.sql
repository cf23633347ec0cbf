-- The first whole second from which the user's access and refresh tokens are valid: a password
-- reset sets it to the second after the reset, so that every token issued before the reset is
-- refused (a token tells its time of issue in whole seconds only). NULL: no token is refused.
ALTER TABLE users ADD COLUMN IF NOT EXISTS tokens_valid_from timestamptz;
