-- 0008 Item photos
-- One picture per item, kept apart from items so that a new picture never conflicts with a
-- price change made on another till.

CREATE TABLE item_photos (
  id TEXT PRIMARY KEY REFERENCES items (id),
  shop_id TEXT NOT NULL REFERENCES shops (id),
  photo TEXT CHECK (photo IS NULL OR (photo LIKE 'data:image/jpeg;base64,%' AND length(photo) <= 60000)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  updated_by TEXT
);

CREATE INDEX item_photos_shop ON item_photos (shop_id);

CREATE TRIGGER sync_item_photos_insert AFTER INSERT ON item_photos
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('item_photos', NEW.id);
END;

CREATE TRIGGER sync_item_photos_update AFTER UPDATE ON item_photos
WHEN NEW.updated_by = (SELECT device_id FROM device_local WHERE id = 1)
  AND EXISTS (SELECT 1 FROM sync_state WHERE key = 'token')
  AND COALESCE((SELECT value FROM sync_state WHERE key = 'applying'), '0') <> '1'
BEGIN
  INSERT OR REPLACE INTO sync_outbox (tbl, id) VALUES ('item_photos', NEW.id);
END;

