-- When the last password-reset mail to the user's address was sent (or is being sent), so that
-- a burst of reset requests mails the address at most once per interval. NULL: never.
ALTER TABLE users ADD COLUMN IF NOT EXISTS reset_mail_at timestamptz;
