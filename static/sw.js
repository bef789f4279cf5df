// Makes the dashboard installable. It caches nothing: the nursery's picture, sound and status must
// always come live from the hub.
self.addEventListener('install', function () { self.skipWaiting(); });
self.addEventListener('activate', function (event) { event.waitUntil(self.clients.claim()); });
