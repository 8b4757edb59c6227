import type { Catalogue } from "./en";

export const zh: Catalogue = {
  "nav.home": "概览",
  "language.label": "语言",
  "home.capabilities": "运行时能力",
  "home.capabilities.removable": "可移动介质",
  "home.capabilities.admin": "启动时的管理员权限",
  "home.capabilities.mode": "启动模式",
  "home.busy": "忙碌状态",
  "home.busy.idle": "没有正在进行的卸载。",
  "home.busy.active": "正在进行的卸载：{count}",
  "home.drives": "驱动器",
  "home.drives.none": "未找到驱动器。",
  "home.drives.error": "无法列出驱动器：{error}",
  "common.yes": "是",
  "common.no": "否",
  "common.loading": "正在加载…",
  "common.error": "错误：{error}",
  "common.refresh": "刷新",
};
