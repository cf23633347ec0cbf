-- Follow relations: user_id follows follower_id. The key makes a repeated follow a unique
-- violation and serves the feed's lookup by user_id.
CREATE TABLE IF NOT EXISTS followers (
  user_id bigint NOT NULL,
  follower_id bigint NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (user_id, follower_id)
);
