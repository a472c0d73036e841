<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>CAdapterDialog</name>
    <message>
        <source>网线未接</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>未连接</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>断开</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>识别中</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>已连接</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>连接中</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>未知</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>请选择一张网卡</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>提示</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>删除网卡失败</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CInfoDialog</name>
    <message>
        <source>复 制</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>复制所有</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CSettingDialog</name>
    <message>
        <source>选择浏览器程序</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>默认浏览器</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>自定义浏览器</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>服务器地址无效，请输入 http:// 或 https:// 开头的地址</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MessageBoxDialog</name>
    <message>
        <source>提示</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>×</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>取消</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>确定</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>primary</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>发现最新版本，是否升级</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>升级提醒</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>您已经是最新版本</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>提示</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>检查更新失败，请稍后重试</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择浏览器</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>可执行文件(*)</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SettingsDialog2</name>
    <message>
        <source>系统设置</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>×</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>常规</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>section</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>开机时自动启动</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>最小化启动</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>7天免登录</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>自动更新</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>line</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>关闭主面板时</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>最小化到系统托盘，不退出程序</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>退出程序</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>打开组网应用</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>path</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>服务器地址</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>检查更新</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>primary</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>about_dlg2</name>
    <message>
        <source>关 于</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>×</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>zarvo SD-WAN</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>product</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>版本</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>muted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>line</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>隐私政策</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>link</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>用户协议</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>检查更新</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>primary</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>adapter_dlg</name>
    <message>
        <source>网卡管理</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>×</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>line</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>网卡名称</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>驱动名称</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>状态</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>增   加</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>删   除</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>primary</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>app_list_item</name>
    <message>
        <source>访问</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>friend_list_item</name>
    <message>
        <source>arrow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>10,10</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>#FF86909C,#FF2B74E8</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>info_dlg2</name>
    <message>
        <source>运行日志</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>×</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>异地组网</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>tab</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>海外加速</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>line</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>右键可复制日志</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>muted</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>滚动到底部</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>隐藏</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>primary</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>wait_dlg</name>
    <message>
        <source>0,0,0,44</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>8,8</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>images\connect_line.png</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>5,60</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>right</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
