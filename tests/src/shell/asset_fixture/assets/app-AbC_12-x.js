export const x = "模块";
