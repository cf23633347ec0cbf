// Validates the API description that the server serves against the Swagger 2.0 schema, with
// its references resolved, using @apidevtools/swagger-parser.
//
//   node validate_description.mjs <description URL>
//
// swagger-parser is found through NODE_PATH. Exits 0 when the description is valid, 1 with the
// validator's reasons on standard error otherwise.

import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const SwaggerParser = require('@apidevtools/swagger-parser');

const url = process.argv[2];
if (!url) {
  console.error('validate_description: usage: node validate_description.mjs <description URL>');
  process.exit(1);
}

try {
  const reply = await fetch(url);
  if (!reply.ok)
    throw new Error(`GET ${url} answered ${reply.status}`);
  // Validate a parsed copy, so that the validator never fetches anything itself.
  const description = await reply.json();
  await SwaggerParser.validate(description);
} catch (error) {
  console.error(`validate_description: ${error.message}`);
  process.exit(1);
}
