-- Posts. tags stays nullable: a post created without a tag list keeps NULL, which reads
-- back as an absent list, while an empty list stays the empty array.
-- user_id carries no foreign key, like comments.user_id: the reads that need the author
-- join users.
CREATE TABLE IF NOT EXISTS posts (
  id bigserial PRIMARY KEY,
  content text NOT NULL,
  title text NOT NULL,
  user_id bigint NOT NULL,
  tags text[],
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  -- Optimistic-concurrency counter, raised by one with every update.
  version integer NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS posts_user_id_idx ON posts (user_id);
-- The feed filters with tags @> $5.
CREATE INDEX IF NOT EXISTS posts_tags_idx ON posts USING gin (tags);
