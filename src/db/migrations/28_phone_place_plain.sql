-- 0028 Phones on the till port's plain page hold places too
-- A phone that has not installed the shop's certificate uses the till port's plain page, where
-- its browser keeps no Secure cookie: its place's pass is held in a cookie of another name,
-- without Secure. `plain` marks such a place: its pass is taken only on the plain page, and a
-- pass of the secure page only there, so a pass that crossed the Wi-Fi in the clear never stands
-- for a place of the secure page. Places made before this step are the secure page's.
ALTER TABLE phone_places ADD COLUMN plain INTEGER NOT NULL DEFAULT 0;
