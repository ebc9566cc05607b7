// Serves the built console the way the desktop program serves its assets:
// every path that is not a file answers the start page.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';

const TYPES = {
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.html': 'text/html',
};

async function readFileUnder(root, key) {
  const file = path.resolve(root, `.${key}`);
  if (file !== root && !file.startsWith(root + path.sep)) return null;
  try {
    const stat = await fs.stat(file);
    return stat.isFile() ? { file, data: await fs.readFile(file) } : null;
  } catch {
    return null;
  }
}

export async function startConsoleServer({ distDir, port = 0 }) {
  const root = path.resolve(distDir);
  const server = http.createServer(async (req, res) => {
    let key;
    try {
      key = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    } catch {
      key = '/';
    }
    if (key.endsWith('/')) key = key.slice(0, -1);
    if (key === '') key = '/index.html';
    let hit = null;
    for (const candidate of [key, `${key}.html`, `${key}/index.html`, '/index.html']) {
      hit = await readFileUnder(root, candidate);
      if (hit) break;
    }
    if (!hit) {
      res.statusCode = 500;
      return res.end('no start page');
    }
    res.setHeader('Content-Type', TYPES[path.extname(hit.file)] ?? 'text/html');
    res.end(hit.data);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    url: `http://localhost:${server.address().port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
