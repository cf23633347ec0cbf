-- Roles rank callers: a route that names a role admits every role of at least its level.
-- The service reads roles.* by position, so the table keeps exactly these four columns.
CREATE TABLE IF NOT EXISTS roles (
  id bigserial PRIMARY KEY,
  name text NOT NULL,
  level bigint NOT NULL,
  description text NOT NULL,
  CONSTRAINT roles_name_key UNIQUE (name)
);

-- Fixed ids, so that users.role_id can default to the plain "user" role.
INSERT INTO roles (id, name, level, description)
VALUES
  (1, 'user', 1, 'A user can create posts and comments'),
  (2, 'moderator', 2, 'A moderator can update other users'' posts'),
  (3, 'admin', 3, 'An admin can update and delete other users'' posts')
ON CONFLICT (name) DO NOTHING;

-- Later inserts of roles continue after the fixed ids.
DO $$
BEGIN
  PERFORM setval(pg_get_serial_sequence('roles', 'id'), (SELECT max(id) FROM roles));
END
$$;
