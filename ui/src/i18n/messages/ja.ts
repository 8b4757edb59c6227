import type { Catalogue } from "./en";

export const ja: Catalogue = {
  "nav.home": "概要",
  "language.label": "言語",
  "home.capabilities": "実行環境の機能",
  "home.capabilities.removable": "リムーバブルメディア",
  "home.capabilities.admin": "起動時の管理者権限",
  "home.capabilities.mode": "起動モード",
  "home.busy": "処理状況",
  "home.busy.idle": "実行中のオフロードはありません。",
  "home.busy.active": "実行中のオフロード: {count}",
  "home.drives": "ドライブ",
  "home.drives.none": "ドライブが見つかりません。",
  "home.drives.error": "ドライブを一覧できませんでした: {error}",
  "common.yes": "はい",
  "common.no": "いいえ",
  "common.loading": "読み込み中…",
  "common.error": "エラー: {error}",
  "common.refresh": "更新",
};
