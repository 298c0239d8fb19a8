// A short soak; scripts/soak runs the long one.
import { test } from 'node:test';
import { soak } from './soak.mjs';

test('sessions in a loop with drops leave no frame outside a session and no growth', { timeout: 120_000 }, async () => {
  await soak({ seconds: Number(process.env.VELASTRO_SOAK_SECONDS ?? 25), seed: 7 });
});
