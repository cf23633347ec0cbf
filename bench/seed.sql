-- The benchmark's data set, made set-based in one pass: :users active accounts (every one with
-- the plain "user" role and the password hash :'hash'), :posts posts spread over them and
-- :comments comments spread over the posts. bench/run passes the variables with psql -v.
-- The e-mail of user N is benchN@example.com.

INSERT INTO users (first_name, last_name, username, email, password, is_active, role_id,
                   created_at, updated_at)
SELECT 'Bench', 'User ' || n, 'bench' || n, 'bench' || n || '@example.com',
       convert_to(:'hash', 'UTF8'), true, 1,
       now() - n * interval '1 minute', now() - n * interval '1 minute'
FROM generate_series(1, :users) AS n;

INSERT INTO posts (content, title, user_id, tags, created_at, updated_at)
SELECT 'Benchmark post number ' || n || '. ' || repeat('Lorem ipsum dolor sit amet. ', 8),
       'Post ' || n,
       1 + (n % :users),
       ARRAY['bench', 'tag' || (n % 20)],
       now() - n * interval '1 second', now() - n * interval '1 second'
FROM generate_series(1, :posts) AS n;

INSERT INTO comments (post_id, user_id, content, created_at, updated_at)
SELECT 1 + (n % :posts),
       1 + ((n * 7) % :users),
       'Comment number ' || n || ' on this post, with a few words more.',
       now() - n * interval '1 second', now() - n * interval '1 second'
FROM generate_series(1, :comments) AS n;

VACUUM ANALYZE users;
VACUUM ANALYZE posts;
VACUUM ANALYZE comments;
